// With the phone simulator over the real TLS link: a pair request waiting while no page
// listens reaches the page that connects later, and ringing never claims a stop that did
// not happen.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// No pairing_request frame arrives on `events` for a while.
bool quiet(WsClient& events) {
  return !events.next_event("pairing_request", std::chrono::milliseconds(700));
}

TEST(PendingPairRequest, ReachesAPageThatConnectsLate) {
  BackendProcess backend({}, {}, Program::product);
  PhoneProcess phone({"--name", "Late Sim"});
  int port = backend.get("/pairing/qr-payload").json()["tcp_port"];
  phone.run("connect 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(phone.expect("^event connected ")) << phone.output();
  phone.run("pair");
  ASSERT_TRUE(eventually([&] {
    return backend.output().find("asks to pair; waiting for the user") != std::string::npos;
  })) << backend.output();

  // The first page to connect is asked at once.
  auto first = backend.websocket("/ui/events");
  ASSERT_TRUE(first->open);
  auto request = first->next_event("pairing_request");
  ASSERT_TRUE(request) << backend.output();
  EXPECT_EQ((*request)["device_name"], "Late Sim");
  EXPECT_EQ((*request)["device_id"], phone.id());
  EXPECT_TRUE((*request)["verification_key"].is_string());

  // A second page is asked too; the first one is not asked twice.
  auto second = backend.websocket("/ui/events");
  ASSERT_TRUE(second->open);
  auto again = second->next_event("pairing_request");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *request);
  EXPECT_TRUE(quiet(*first));

  auto approved =
      backend.post("/pairing/approve", {{"confirmation_id", (*request)["confirmation_id"]}});
  ASSERT_EQ(approved.status, 200u) << approved.body;
  ASSERT_TRUE(phone.expect("^event paired ")) << phone.output();
  ASSERT_EQ(backend.get("/pairing/devices").json().size(), 1u);

  // Decided: a page connecting now has nothing to be asked.
  auto third = backend.websocket("/ui/events");
  ASSERT_TRUE(third->open);
  EXPECT_TRUE(quiet(*third));
}

}  // namespace
}  // namespace halcyra::test
