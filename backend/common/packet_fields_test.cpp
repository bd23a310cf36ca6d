#include "common/packet_fields.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

using nlohmann::json;

struct IntCase {
  const char* name;
  json value;
  std::optional<std::int64_t> expected;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class Integer : public ::testing::TestWithParam<IntCase> {};

TEST_P(Integer, ReadsWhatPhonesSendAndNothingThatOverflows) {
  json body = {{"v", GetParam().value}};
  EXPECT_EQ(PacketFields(body).integer("v"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Integer,
    ::testing::Values(
        IntCase{"number", 57, 57}, IntCase{"negative", -1, -1},
        IntCase{"decimal_string", "1797334864492", 1797334864492},
        IntCase{"negative_string", "-12", -12}, IntCase{"whole_float", 80.0, 80},
        IntCase{"float_cut_toward_zero", 12.7, 12},
        IntCase{"int64_max_string", "9223372036854775807", INT64_MAX},
        IntCase{"int64_min_string", "-9223372036854775808", INT64_MIN},
        // Nineteen digits above INT64_MAX: absent, never wrapped.
        IntCase{"nineteen_digits_over", "9999999999999999999", std::nullopt},
        IntCase{"one_over_max", "9223372036854775808", std::nullopt},
        IntCase{"one_under_min", "-9223372036854775809", std::nullopt},
        IntCase{"twenty_digits", "12345678901234567890", std::nullopt},
        IntCase{"unsigned_over", json(std::uint64_t{18446744073709551615u}), std::nullopt},
        IntCase{"float_over", 1e19, std::nullopt}, IntCase{"float_under", -1e19, std::nullopt},
        IntCase{"plus_sign", "+5", std::nullopt}, IntCase{"blank", " 5", std::nullopt},
        IntCase{"trailing", "5x", std::nullopt}, IntCase{"empty", "", std::nullopt},
        IntCase{"minus_alone", "-", std::nullopt}, IntCase{"boolean", true, std::nullopt},
        IntCase{"null", nullptr, std::nullopt}, IntCase{"object", json::object(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A port is checked whole: what does not fit is absent, never cut down to a port that does.
TEST(PacketFields, PortsInRangeOnly) {
  struct Case {
    json value;
    std::optional<int> expected;
  };
  for (const Case& c : {Case{1739, 1739}, Case{"8765", 8765}, Case{1.0, 1}, Case{65535, 65535},
                        Case{0, std::nullopt}, Case{-1, std::nullopt}, Case{65536, std::nullopt},
                        Case{(std::int64_t{1} << 32) + 8765, std::nullopt},
                        Case{"4294976061", std::nullopt}, Case{-4294958531LL, std::nullopt},
                        Case{"port", std::nullopt}, Case{nullptr, std::nullopt}}) {
    SCOPED_TRACE(c.value.dump());
    json body = {{"port", c.value}};
    EXPECT_EQ(PacketFields(body).port("port"), c.expected);
  }
  EXPECT_EQ(PacketFields(json::object()).port("port"), std::nullopt);
}

TEST(PacketFields, BooleansAsPhonesWriteThem) {
  json body = {{"a", true}, {"b", "true"}, {"c", "false"}, {"d", 1},
               {"e", 0},    {"f", "yes"},  {"g", 2},       {"h", nullptr}};
  PacketFields f(body);
  EXPECT_EQ(f.boolean("a"), true);
  EXPECT_EQ(f.boolean("b"), true);
  EXPECT_EQ(f.boolean("c"), false);
  EXPECT_EQ(f.boolean("d"), true);
  EXPECT_EQ(f.boolean("e"), false);
  EXPECT_EQ(f.boolean("f"), std::nullopt);
  EXPECT_EQ(f.boolean("g"), std::nullopt);
  EXPECT_EQ(f.boolean("h"), std::nullopt);
  EXPECT_FALSE(f.boolean_or("missing", false));
  EXPECT_TRUE(f.boolean_or("f", true));
}

TEST(PacketFields, TextTakesNumbersAndRepairsUtf8) {
  json body = {{"s", "hi"}, {"n", 12}, {"bad", std::string("a\xff") + "b"}, {"b", true}};
  PacketFields f(body);
  EXPECT_EQ(f.text("s"), "hi");
  EXPECT_EQ(f.text("n"), "12");
  EXPECT_EQ(f.text("bad"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(f.text("b"), std::nullopt);
  EXPECT_EQ(f.text_or("missing", "x"), "x");
  EXPECT_EQ(f.string("n"), std::nullopt);
  EXPECT_EQ(f.string("s"), "hi");
}

TEST(PacketFields, NumbersListsAndObjects) {
  json body = {{"x", 0.25}, {"y", "0.5"}, {"z", "nan"}, {"l", {1, 2}}, {"o", {{"k", 1}}}};
  PacketFields f(body);
  EXPECT_EQ(f.number("x"), 0.25);
  EXPECT_EQ(f.number("y"), 0.5);
  EXPECT_EQ(f.number("z"), std::nullopt);
  ASSERT_NE(f.array("l"), nullptr);
  EXPECT_EQ(f.array("l")->size(), 2u);
  EXPECT_EQ(f.array("o"), nullptr);
  ASSERT_NE(f.object("o"), nullptr);
  EXPECT_EQ(f.object("l"), nullptr);
}

TEST(PacketFields, ABodyThatIsNoObjectReadsEmpty) {
  json body = json::array({1, 2});
  PacketFields f(body);
  EXPECT_FALSE(f.has("0"));
  EXPECT_EQ(f.integer("0"), std::nullopt);
  EXPECT_EQ(f.text_or("a", "d"), "d");
}

}  // namespace
}  // namespace halcyra
