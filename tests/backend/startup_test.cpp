// The service refuses to run without a valid token or a free port.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>
#include <sstream>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

// Runs the backend as a child process and judges it from outside, by exit code, error output, HTTP
// answers and the bytes of its program file. Each table row pairs an environment with the text the
// refusal must contain, and one parameterised test runs them all. Separate tests cover a port
// already taken and the routes of the product build.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* message;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartupRefusal : public ::testing::TestWithParam<Case> {};

TEST_P(StartupRefusal, ExitsWithAClearMessage) {
  const auto& c = GetParam();
  auto env = c.env;
  // A free port leaves the token as the reason to refuse.
  env["HALCYRA_BACKEND_PORT"] = std::to_string(free_port());
  auto r = run_to_exit(env);
  EXPECT_NE(r.exit_code, 0) << c.name;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("halcyra-backend listening"), std::string::npos);
  auto token = env.find("HALCYRA_UI_TOKEN");
  // An empty string is found at position 0 of any text, so an empty token would always count as
  // leaked.
  if (token != env.end() && !token->second.empty()) {
    EXPECT_EQ(r.err.find(token->second), std::string::npos) << "token leaked";
  }
}

// "abc123" is lower-case hex but only 6 characters; the 64-character rows vary the alphabet
// instead. Row names become test name suffixes, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupRefusal,
    ::testing::Values(Case{"missing", {}, "HALCYRA_UI_TOKEN is not set"},
                      Case{"short", {{"HALCYRA_UI_TOKEN", "abc123"}}, "malformed"},
                      Case{"upper_case", {{"HALCYRA_UI_TOKEN", std::string(64, 'A')}}, "malformed"},
                      Case{"not_hex", {{"HALCYRA_UI_TOKEN", std::string(64, 'z')}}, "malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, BusyPortIsRefused) {
  boost::asio::io_context io;
  // Port 0 lets the system pick one; holder keeps it bound until the test ends.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto r = run_to_exit({{"HALCYRA_UI_TOKEN", kToken},
                        {"HALCYRA_BACKEND_PORT", std::to_string(holder.local_endpoint().port())}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("already in use"), std::string::npos) << r.err;
}

TEST(Startup, TheReleaseBuildHasNoTestRoutes) {
  BackendProcess b(Program::product);
  for (const char* path : {"/test/loopback/phones", "/loopback/phones"}) {
    auto res = b.post(path, {{"id", "x"}, {"device_name", "x"}});
    EXPECT_EQ(res.status, 404u) << path;
  }
  EXPECT_EQ(b.get("/test/loopback/files").status, 404u);
  // A 200 here shows the 404s above are not the answer to everything.
  EXPECT_EQ(b.get("/pairing/devices").status, 200u);
  EXPECT_EQ(b.stop(), 0);
  // Not switched off but absent: neither the routes nor a switch for them are in the program.
  std::ifstream in(backend_program(Program::product), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str().find("/test/loopback"), std::string::npos);
  EXPECT_EQ(bytes.str().find("HALCYRA_LOOPBACK"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::test
