/*
 * Pins the permission rules from both sides: which URLs and commands are granted, and which look
 * close but are refused. The URL table runs through the pattern check and the full command check,
 * so the two cannot drift apart unnoticed.
 */
#include "permission_set.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

struct UrlCase {
  const char* url;
  bool allowed;
};

class UrlPermission : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlPermission, MatchesOnlyTheFourPatterns) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << "url: \"" << c.url << "\"";
  // The braces build the object {"url": ...}, the shape in which the command's arguments arrive.
  EXPECT_EQ(check_permission("open_external_url", "main", {{"url", c.url}}),
            c.allowed ? Permission::granted : Permission::not_permitted)
      << "url: \"" << c.url << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPermission,
    testing::Values(UrlCase{"https://example.org/a?b=c#d", true}, UrlCase{"http://x", true},
                    UrlCase{"http://", true}, UrlCase{"mailto:a@b.c", true},
                    UrlCase{"tel:+4912345", true}, UrlCase{"mailto:", true},
                    UrlCase{"HTTPS://x", false}, UrlCase{"Http://x", false},
                    UrlCase{" http://x", false}, UrlCase{"\thttps://x", false},
                    UrlCase{"javascript:http://x", false}, UrlCase{"javascript:alert(1)", false},
                    UrlCase{"file:///etc/passwd", false}, UrlCase{"data:text/html,<b>x</b>", false},
                    UrlCase{"halcyra://localhost/", false}, UrlCase{"ftp://x", false},
                    UrlCase{"https:x", false}, UrlCase{"http:/x", false},
                    UrlCase{"smb://host/share", false}, UrlCase{"", false},
                    UrlCase{"https", false}));

TEST(Glob, StarMatchesAnyRun) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  // The star can reach the c, but the d left over must still be matched, so a match of the
  // beginning alone is not enough.
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  EXPECT_FALSE(glob_match("abc", "ab"));
}

TEST(Permission, OpenDialogGrantedOthersRefused) {
  EXPECT_EQ(check_permission("show_open_dialog", "main", nlohmann::json::object()),
            Permission::granted);
  EXPECT_EQ(check_permission("show_open_dialog", "other", nlohmann::json::object()),
            Permission::not_permitted);
  EXPECT_EQ(check_permission("show_ask_dialog", "main", nlohmann::json::object()),
            Permission::not_permitted);
  // Missing, numeric and null URLs and arguments that are no object must end in a refusal, not in
  // a JSON exception.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"url", 5}},
                           nlohmann::json{{"url", nullptr}}, nlohmann::json::array()}) {
    EXPECT_EQ(check_permission("open_external_url", "main", args), Permission::not_permitted)
        << args.dump();
  }
}

}  // namespace
}  // namespace halcyra
