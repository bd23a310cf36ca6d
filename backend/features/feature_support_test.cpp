/*
 * Pins the helpers' results to literal values: time text, page field errors, lenient packet
 * reading, UTF-8 cutting, base64 and the phone lookup. The field cases run as a parameter table,
 * and the lookup test uses a recording port filled with a few known phones.
 */
#include "feature_support.h"

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

TEST(FeatureSupport, IsoTimeIsUtcWithMilliseconds) {
  EXPECT_EQ(iso_time_from_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_time_from_ms(1797334864492), "2026-12-15T11:41:04.492Z");
}

struct FieldCase {
  const char* body;
  const char* outcome;
  // Not compared when the outcome is "ok".
  const char* detail;
};
class StringFieldTest : public testing::TestWithParam<FieldCase> {};
TEST_P(StringFieldTest, NamesTheField) {
  Answer error;
  auto v = text_field(nlohmann::json::parse(GetParam().body), "address", error);
  if (std::string(GetParam().outcome) == "ok") {
    EXPECT_TRUE(v.has_value());
  } else {
    EXPECT_FALSE(v.has_value());
    EXPECT_EQ(outcome(error), GetParam().outcome);
    EXPECT_EQ(body_of(error)["detail"], GetParam().detail);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, StringFieldTest,
    testing::Values(FieldCase{R"({"address":"+1 555"})", "ok", ""},
                    FieldCase{R"({})", "bad_input", "Missing field 'address'."},
                    FieldCase{R"({"address":5})", "bad_input", "Field 'address' must be a string."},
                    FieldCase{R"({"address":"  "})", "bad_input",
                              "Field 'address' must not be empty."},
                    FieldCase{R"([1])", "bad_input", "Request body must be a JSON object."}));

// The same reader accepts numbers and booleans sent as text. "g" is read with a default of true,
// so getting false shows that the text was understood and the default not used.
TEST(FeatureSupport, PacketValuesAreReadLeniently) {
  auto json = nlohmann::json::parse(
      R"({"a":"1797334864492","b":12,"c":"true","d":true,"e":"x1","f":1.5e3,"g":"false"})");
  PacketFields body(json);
  EXPECT_EQ(body.integer("a"), 1797334864492);
  EXPECT_EQ(body.integer("b"), 12);
  EXPECT_EQ(body.integer("e"), std::nullopt);
  EXPECT_EQ(body.integer("f"), 1500);
  EXPECT_TRUE(body.boolean_or("c", false));
  EXPECT_TRUE(body.boolean_or("d", false));
  EXPECT_FALSE(body.boolean_or("g", true));
  EXPECT_FALSE(body.boolean_or("missing", false));
  EXPECT_EQ(body.text("b"), "12");
}

TEST(FeatureSupport, Utf8PrefixCutsOnCharacterBoundaries) {
  EXPECT_EQ(utf8_prefix("héllo", 10), "héllo");
  // The limit counts characters, not bytes: two characters keep "hé", which is three bytes, and
  // the ellipsis comes on top of the limit.
  EXPECT_EQ(utf8_prefix("héllo", 2), "hé…");
  // The literal is split because 'b' is a hex digit and would otherwise be taken into the \xff
  // escape. The stray byte becomes U+FFFD.
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(FeatureSupport, Base64DecodesWithOrWithoutPadding) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGk"), "hi");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("a*b="), std::nullopt);
  // Data after padding is refused, although 'k' itself is a valid character.
  EXPECT_EQ(base64_decode("aG=k"), std::nullopt);
}

TEST(FeatureSupport, UsablePhoneExplainsWhatIsMissing) {
  RecordingPhonePort port;
  add_standard_phones(port);
  // Flattens either result to one string, so that outcome and wording are compared together.
  auto status = [&](const char* id) {
    auto r = usable_phone(port, id, "kdeconnect.sms.request", "sending text messages");
    if (std::holds_alternative<PhoneInfo>(r)) return std::string("ok");
    const Answer& a = std::get<Answer>(r);
    return outcome(a) + " " + body_of(a)["detail"].get<std::string>();
  };
  EXPECT_EQ(status("phone1"), "ok");
  EXPECT_EQ(status("phone2"), "conflict Old Phone is not connected.");
  EXPECT_EQ(status("phone3"), "unavailable Stock Phone does not support sending text messages.");
  EXPECT_EQ(status("nope"), "not_found Unknown device: nope");
}

}  // namespace
}  // namespace halcyra::features
