// Who may talk to the service: token, subprotocol, Host, Origin, CORS.
#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

namespace bhttp = boost::beast::http;

// One backend process serves all tests of a suite, through the static pointer. The two derived
// classes are suites of their own, so setup and teardown run again for each and every suite gets a
// fresh process. The extra origin set here is the one the origin tests below expect to be
// admitted.
class Access : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend = new BackendProcess(
        std::map<std::string, std::string>{{"HALCYRA_EXTRA_ORIGINS", "http://127.0.0.1:5173"}});
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }
  // Checked after each test, so a crash of the shared process is reported at the test during which
  // it happened.
  void TearDown() override { EXPECT_TRUE(backend->alive()) << backend->output(); }
  static BackendProcess* backend;
};
BackendProcess* Access::backend = nullptr;

// One row of the table: the Authorization value to send, where nullopt sends no such header, and
// the status it must get.
struct AuthCase {
  const char* name;
  std::optional<std::string> authorization;
  unsigned status;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class HttpAuth : public Access, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(HttpAuth, BearerTokenIsRequired) {
  const auto& c = GetParam();
  Headers headers{{"Origin", kPageOrigin}};
  if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
  // The last argument keeps the fixture from adding the right token itself, which would turn the
  // "no header" row into a 200.
  auto res = backend->request(bhttp::verb::get, "/pairing/devices", {}, headers, false);
  EXPECT_EQ(res.status, c.status) << c.name;
  // Holds for the refusals as well: without this header a browser would hide the 401 from the
  // page.
  EXPECT_EQ(res.header("access-control-allow-origin"), kPageOrigin) << c.name;
  if (c.status != 200) {
    EXPECT_TRUE(res.json()["detail"].is_string()) << res.body;
    // A refusal must not give away the expected token in its text.
    EXPECT_EQ(res.body.find(kToken), std::string::npos);
  } else {
    EXPECT_TRUE(res.json().is_array());
  }
}

// The prefix row sends the first 63 characters of the token, so a comparison that stops at the
// shorter length would be caught.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpAuth,
    ::testing::Values(AuthCase{"no header", std::nullopt, 401},
                      AuthCase{"wrong scheme", "Basic " + kToken, 401},
                      AuthCase{"wrong token", "Bearer " + std::string(64, 'f'), 401},
                      AuthCase{"token prefix", "Bearer " + kToken.substr(0, 63), 401},
                      AuthCase{"right token", "Bearer " + kToken, 200}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "wrong scheme" becomes
      // "wrong_scheme".
      std::string n = info.param.name;
      for (auto& ch : n) ch = (ch == ' ') ? '_' : ch;
      return n;
    });

struct WsCase {
  const char* name;
  std::optional<std::string> protocol;
  bool opens;
};

void PrintTo(const WsCase& c, std::ostream* os) { *os << c.name; }

class WsAuth : public Access, public ::testing::WithParamInterface<WsCase> {};

TEST_P(WsAuth, TokenIsTheOnlySubprotocol) {
  const auto& c = GetParam();
  auto ws = backend->websocket("/ui/events", c.protocol);
  EXPECT_EQ(ws->open, c.opens) << c.name;
  if (c.opens) {
    // The server has to name the accepted subprotocol in its answer, and that is the token itself.
    EXPECT_EQ(ws->protocol, kToken);
  } else {
    EXPECT_EQ(ws->status, 401u) << c.name;
  }
}

// The "two offered" row contains the right token and still fails: the header has to be the token
// and nothing else.
INSTANTIATE_TEST_SUITE_P(Table, WsAuth,
                         ::testing::Values(WsCase{"none", std::nullopt, false},
                                           WsCase{"wrong", std::string(64, 'f'), false},
                                           WsCase{"two offered", kToken + ", chat", false},
                                           WsCase{"token", kToken, true}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n) ch = (ch == ' ') ? '_' : ch;
                           return n;
                         });

TEST_F(Access, ForeignHostIsRefused) {
  // Covers a foreign name with and without a port, another loopback address, and the right name
  // with a wrong port.
  for (const char* host : {"evil.example", "evil.example:8765", "127.0.0.2", "localhost:1"}) {
    auto res = backend->request(bhttp::verb::get, "/pairing/devices", {}, {{"Host", host}});
    EXPECT_EQ(res.status, 403u) << host;
    EXPECT_TRUE(res.json()["detail"].is_string());
  }
  // Same request with the backend's real port: shows that the refusals above came from the Host
  // value.
  auto ok = backend->request(bhttp::verb::get, "/pairing/devices", {},
                             {{"Host", "localhost:" + std::to_string(backend->port())}});
  EXPECT_EQ(ok.status, 200u);
  // Token and origin are right here, so only the Host header can cause the 403.
  auto ws = backend->websocket("/ui/events", kToken, kPageOrigin, {{"Host", "evil.example"}});
  EXPECT_FALSE(ws->open);
  EXPECT_EQ(ws->status, 403u);
}

TEST_F(Access, WebSocketFromForeignOriginIsRefused) {
  // "null" is what browsers send for an opaque origin, and the empty optional sends no Origin at
  // all. A plain GET without Origin passes in the test above, but a WebSocket needs an admitted
  // one.
  for (std::optional<std::string> origin :
       {std::optional<std::string>("https://evil.example"), std::optional<std::string>("null"),
        std::optional<std::string>()}) {
    auto ws = backend->websocket("/ui/events", kToken, origin);
    EXPECT_FALSE(ws->open) << origin.value_or("(none)");
    EXPECT_EQ(ws->status, 403u);
  }
  auto extra = backend->websocket("/ui/events", kToken, "http://127.0.0.1:5173");
  EXPECT_TRUE(extra->open);
}

TEST_F(Access, PreflightOnlyForAdmittedOrigins) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // Sent without the token, because browsers attach no credentials to a preflight; it has to be
    // answered all the same.
    auto res = backend->request(bhttp::verb::options, "/pairing/approve", {},
                                {{"Origin", kPageOrigin},
                                 {"Access-Control-Request-Method", method},
                                 {"Access-Control-Request-Headers", "authorization,content-type"}},
                                false);
    EXPECT_EQ(res.status, 204u) << method;
    EXPECT_EQ(res.header("access-control-allow-origin"), kPageOrigin);
    EXPECT_NE(res.header("access-control-allow-methods").find(method), std::string::npos);
    // The request lists the names in lower case, but this search is case-sensitive and expects the
    // capitalised form.
    EXPECT_NE(res.header("access-control-allow-headers").find("Authorization"), std::string::npos);
    EXPECT_NE(res.header("access-control-allow-headers").find("Content-Type"), std::string::npos);
    EXPECT_FALSE(res.header("access-control-max-age").empty());
  }
  auto foreign = backend->request(bhttp::verb::options, "/pairing/approve", {},
                                  {{"Origin", "https://evil.example"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "authorization"}},
                                  false);
  EXPECT_EQ(foreign.status, 403u);
  // Without the allow header the browser blocks the call, whatever the status.
  EXPECT_TRUE(foreign.header("access-control-allow-origin").empty());

  auto extra = backend->request(bhttp::verb::options, "/pairing/devices", {},
                                {{"Origin", "http://127.0.0.1:5173"},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "authorization"}},
                                false);
  EXPECT_EQ(extra.status, 204u);
  EXPECT_EQ(extra.header("access-control-allow-origin"), "http://127.0.0.1:5173");
}

TEST_F(Access, ErrorsCarryTheAllowOrigin) {
  auto res = backend->request(bhttp::verb::get, "/no/such/route", {}, {{"Origin", kPageOrigin}});
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.header("access-control-allow-origin"), kPageOrigin);
  // Only the header matters here; the status is left unchecked.
  auto foreign =
      backend->request(bhttp::verb::get, "/pairing/devices", {}, {{"Origin", "https://x.example"}});
  EXPECT_TRUE(foreign.header("access-control-allow-origin").empty());
}

}  // namespace
}  // namespace halcyra::test
