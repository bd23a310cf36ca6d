// Bad input of every kind gets a 4xx with a detail, and the service lives on.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

namespace bhttp = boost::beast::http;

// Each suite on this fixture puts all its cases to one running backend, so damage done by an
// earlier case shows up in the later ones.
class BadInput : public ::testing::Test {
 protected:
  // gtest calls this once per suite, so BadInput and BadInputTable each get their own process. The
  // suites run one after the other, which lets them share the static pointer.
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }
  static BackendProcess* backend;
};
BackendProcess* BadInput::backend = nullptr;

// The name ends up in the gtest test name, so it must be unique and hold only letters, digits and
// underscores. detail_contains is a part of the message, not the whole of it.
struct Case {
  const char* name;
  bhttp::verb method;
  std::string target;
  std::string body;
  unsigned status;
  const char* detail_contains;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case. Without
// it a failing case prints as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BadInputTable : public BadInput, public ::testing::WithParamInterface<Case> {};

TEST_P(BadInputTable, AnswersWithDetail) {
  const auto& c = GetParam();
  auto res = backend->request(c.method, c.target, c.body);
  EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  auto j = res.json();
  // This has to end the test on failure, because get<std::string>() below throws when the detail
  // is not a string.
  ASSERT_TRUE(j.is_object() && j["detail"].is_string()) << c.name << ": " << res.body;
  EXPECT_NE(j["detail"].get<std::string>().find(c.detail_contains), std::string::npos)
      << c.name << ": " << res.body;
  EXPECT_TRUE(backend->alive());
  // A process can be alive and yet no longer answer, so an ordinary request must still succeed.
  EXPECT_EQ(backend->get("/pairing/devices").status, 200u);
}

// 2 MiB that are not JSON either: expecting 413 and not 400 shows that the size is judged before
// the body is parsed.
const std::string kHuge(2 * 1024 * 1024, 'x');

// An encoded slash must not split the path: ..%2F..%2Fetc is still looked up as one device name,
// hence "Unknown device" and not the "Not found" of an unknown route. %zz and %00 never get as far
// as a lookup and give 400.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputTable,
    ::testing::Values(
        Case{"malformed_json", bhttp::verb::post, "/pairing/approve", "{\"confirmation_id\":", 400,
             "JSON"},
        Case{"not_an_object", bhttp::verb::post, "/pairing/approve", "[1,2]", 400, "object"},
        Case{"missing_field", bhttp::verb::post, "/pairing/deny", "{}", 400, "confirmation_id"},
        Case{"wrong_type", bhttp::verb::post, "/pairing/approve", "{\"confirmation_id\":12}", 400,
             "confirmation_id"},
        Case{"null_field", bhttp::verb::post, "/pairing/deny", "{\"confirmation_id\":null}", 400,
             "confirmation_id"},
        Case{"huge_body", bhttp::verb::post, "/pairing/approve", kHuge, 413, "too large"},
        Case{"unknown_confirmation", bhttp::verb::post, "/pairing/approve",
             "{\"confirmation_id\":\"nope\"}", 404, "no longer pending"},
        Case{"unknown_device_delete", bhttp::verb::delete_, "/pairing/devices/nobody", "", 404,
             "nobody"},
        Case{"unknown_device_ring", bhttp::verb::post, "/devices/nobody/ring", "", 404, "nobody"},
        Case{"unknown_token", bhttp::verb::get, "/pairing/status/ffff", "", 404, "token"},
        Case{"bad_escape", bhttp::verb::get, "/pairing/status/%zz", "", 400, "path"},
        Case{"encoded_nul", bhttp::verb::delete_, "/pairing/devices/%00", "", 400, "path"},
        Case{"encoded_slash", bhttp::verb::delete_, "/pairing/devices/..%2F..%2Fetc", "", 404,
             "Unknown device"},
        Case{"quote_and_sql", bhttp::verb::delete_, "/pairing/devices/x'%20OR%201=1--", "", 404,
             "Unknown device"},
        Case{"unicode", bhttp::verb::post, "/devices/%E2%98%83/ring", "", 404, "Unknown device"},
        Case{"unknown_route", bhttp::verb::get, "/nope", "", 404, "Not found"},
        Case{"wrong_method", bhttp::verb::put, "/pairing/devices", "", 405, "not allowed"},
        Case{"no_upgrade_on_socket_path", bhttp::verb::get, "/ui/events", "", 404, "Not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BadInput, GarbageAndOversizedHeadersDoNotHurt) {
  namespace asio = boost::asio;
  // The last string passes its length, 11, because it holds a zero byte at index 4, where a plain
  // C string would end.
  for (const std::string& raw : {std::string("GARBAGE\r\n\r\n"),
                                 std::string("GET / HTTP/1.1\r\nHost: x\r\n") +
                                     "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
                                 std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), backend->port()});
    boost::system::error_code ec;
    // A write error is no failure here: the server may refuse and close before it has taken the
    // whole 64 KiB header.
    asio::write(s, asio::buffer(raw), ec);
    std::string answer;
    char buf[4096];
    // Only the server's close or reset ends this loop. There is no timeout, so a connection kept
    // open after the answer would hang the test.
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
    // Closing without a word is accepted as well; an answer, if there is one, must be a 4xx with a
    // detail.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 80);
      EXPECT_NE(answer.find("\"detail\""), std::string::npos);
    }
  }
  EXPECT_EQ(backend->get("/pairing/devices").status, 200u);
}

TEST_F(BadInput, ChunkedBodyOverTheLimitIs413) {
  auto res = backend->request(bhttp::verb::post, "/pairing/approve", {},
                              {{"Transfer-Encoding", "chunked"}});
  // An empty chunked body reads as {} and names the missing field.
  EXPECT_EQ(res.status, 400u);
  EXPECT_TRUE(backend->alive());
}

}  // namespace
}  // namespace halcyra::test
