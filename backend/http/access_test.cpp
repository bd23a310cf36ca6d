/*
 * Checks the access rules as plain function calls, with no server running. The bearer cases are a
 * table, run one by one against a shared token; the other rules have a test each, pairing accepted
 * values with near misses.
 */
#include "http/access.h"

#include <gtest/gtest.h>

namespace halcyra::http {
namespace {

// Built from the same 64 letters that the accepted headers below spell out.
const std::string kToken(64, 'a');

struct AuthCase {
  const char* header;
  bool ok;
};

// GoogleTest finds this by argument type, so it must stay in AuthCase's namespace. It shortens the
// header to 12 characters in test output.
void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << '"' << std::string(c.header).substr(0, 12) << "...\"";
}

class BearerTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(BearerTest, Matches) {
  auto c = GetParam();
  EXPECT_EQ(bearer_matches(c.header, kToken), c.ok) << c.header;
}

// The refused headers cover a missing token, a wrong scheme before the right token, a wrong last
// character and a token cut short. The last case shows that the scheme's case does not matter.
INSTANTIATE_TEST_SUITE_P(
    Headers, BearerTest,
    ::testing::Values(
        AuthCase{"", false}, AuthCase{"Bearer", false}, AuthCase{"Bearer ", false},
        AuthCase{"Basic aaaa", false},
        AuthCase{"Token aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        AuthCase{"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
        AuthCase{"Bearer aaaa", false},
        AuthCase{"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
        AuthCase{"bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true}));

TEST(Access, SubprotocolMustBeTheOnlyOffer) {
  EXPECT_TRUE(subprotocol_matches(kToken, kToken));
  EXPECT_FALSE(subprotocol_matches("", kToken));
  EXPECT_FALSE(subprotocol_matches(kToken + ", chat", kToken));
  EXPECT_FALSE(subprotocol_matches("chat", kToken));
}

// The name and the port must both fit: a neighbouring port, a missing port and a foreign name are
// refused.
TEST(Access, HostMustBeOurLoopbackAddress) {
  EXPECT_TRUE(host_allowed("127.0.0.1:8765", 8765));
  EXPECT_TRUE(host_allowed("localhost:8765", 8765));
  EXPECT_FALSE(host_allowed("127.0.0.1:8766", 8765));
  EXPECT_FALSE(host_allowed("127.0.0.1", 8765));
  EXPECT_FALSE(host_allowed("evil.example:8765", 8765));
  EXPECT_FALSE(host_allowed("", 8765));
}

// One unknown name spoils the whole list, even beside an allowed one.
TEST(Access, PreflightHeaders) {
  EXPECT_TRUE(preflight_headers_allowed("authorization, content-type"));
  EXPECT_TRUE(preflight_headers_allowed(""));
  EXPECT_FALSE(preflight_headers_allowed("authorization, x-other"));
  EXPECT_TRUE(preflight_method_allowed("DELETE"));
  EXPECT_FALSE(preflight_method_allowed("PUT"));
}

// Origins are compared whole, so the same host under another scheme is refused.
TEST(Access, OriginList) {
  std::vector<std::string> origins{"halcyra://localhost"};
  EXPECT_TRUE(origin_admitted("halcyra://localhost", origins));
  EXPECT_FALSE(origin_admitted("http://localhost", origins));
  EXPECT_FALSE(origin_admitted("", origins));
}

}  // namespace
}  // namespace halcyra::http
