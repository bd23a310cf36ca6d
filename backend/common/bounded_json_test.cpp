/*
 * Checks both limits of parse_bounded_json, nesting depth and number of values, by building JSON
 * text that sits at a limit or goes past it. Very deep, malformed and empty texts must come back
 * as nullopt, without a crash or an exception.
 */
#include "common/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// nested(2, '[', ']') gives "[[]]", so `depth` is the number of containers inside one another.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(BoundedJson, AcceptsDocumentsUpToTheLimit) {
  auto at_limit = halcyra::parse_bounded_json(nested(8, '[', ']'), 8);
  ASSERT_TRUE(at_limit);
  auto copy = *at_limit;  // copying recurses: this is what the bound protects
  EXPECT_EQ(copy, *at_limit);
  auto object = halcyra::parse_bounded_json(R"({"a":{"b":[1,{"c":"x"}]}})");
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["a"]["b"][1]["c"], "x");
}

TEST(BoundedJson, RefusesDeeperDocumentsAndBadJson) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"one level too deep", nested(9, '[', ']')},
      {"deep objects", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"deep arrays", nested(200000, '[', ']')},
      {"unbalanced deep", std::string(200000, '{')},
      {"not JSON", "{nope"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(halcyra::parse_bounded_json(c.text, 8));
  }
}

// Every value counts, containers included, wherever it sits.
TEST(BoundedJson, RefusesMoreValuesThanTheLimit) {
  auto list = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  EXPECT_TRUE(halcyra::parse_bounded_json(list(9), 8, 10));  // the array and 9 numbers
  EXPECT_FALSE(halcyra::parse_bounded_json(list(10), 8, 10));
  // 11 values: the outer object, array a with its five objects, object b, and array c with its two
  // arrays. Keys do not count. The next document has two objects fewer, so 9 values pass.
  EXPECT_FALSE(halcyra::parse_bounded_json(R"({"a":[{},{},{},{},{}],"b":{"c":[[],[]]}})", 8, 10));
  EXPECT_TRUE(halcyra::parse_bounded_json(R"({"a":[{},{},{}],"b":{"c":[[],[]]}})", 8, 10));
  EXPECT_FALSE(halcyra::parse_bounded_json(list(halcyra::kMaxJsonValues)));
}

}  // namespace
