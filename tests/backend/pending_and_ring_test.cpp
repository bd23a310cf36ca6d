// With the phone simulator over the real TLS link: a pair request waiting while no page
// listens reaches the page that connects later, a denied device may ask again once the hold
// after the denial has passed, a shown pairing code stays valid while the page asks about it,
// and ringing never claims a stop that did not happen.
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

int link_port(BackendProcess& backend) {
  return backend.get("/pairing/qr-payload").json()["tcp_port"];
}

void connect(PhoneProcess& phone, int port) {
  phone.run("connect 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(phone.expect("^event connected ")) << phone.output();
}

// The hold after a denial is a fixed minute, so this test waits it out.
TEST(DeniedPairRequest, IsShownAgainOnceTheHoldHasPassed) {
  BackendProcess backend({}, {}, Program::product);
  auto events = backend.websocket("/ui/events");
  PhoneProcess phone({"--name", "Denied Sim"});
  const int port = link_port(backend);
  connect(phone, port);
  phone.run("pair");
  auto request = events->next_event("pairing_request");
  ASSERT_TRUE(request) << backend.output();
  auto denied = backend.post("/pairing/deny", {{"confirmation_id", (*request)["confirmation_id"]}});
  ASSERT_EQ(denied.status, 200u) << denied.body;
  const auto hold_ends = std::chrono::steady_clock::now() + 1min;
  ASSERT_TRUE(phone.expect("^event pair-refused ")) << phone.output();

  // Asking again at once is refused without asking the page (quiet() ends that page's
  // stream, so a page of its own watches).
  auto watcher = backend.websocket("/ui/events");
  ASSERT_TRUE(watcher->open);
  phone.run("pair");
  ASSERT_TRUE(phone.expect("^event pair-refused ")) << phone.output();
  EXPECT_TRUE(quiet(*watcher));
  EXPECT_TRUE(backend.get("/pairing/devices").json().empty());

  // After the hold the same device asks again (on a new link, as an unpaired link is closed
  // meanwhile) and a page is asked, with a new confirmation.
  std::this_thread::sleep_until(hold_ends + 1s);
  auto page = backend.websocket("/ui/events");
  ASSERT_TRUE(page->open);
  phone.run("disconnect");
  connect(phone, port);
  phone.run("pair");
  auto again = page->next_event("pairing_request", 20s);
  ASSERT_TRUE(again) << backend.output();
  EXPECT_EQ((*again)["device_id"], phone.id());
  EXPECT_EQ((*again)["device_name"], "Denied Sim");
  EXPECT_NE((*again)["confirmation_id"], (*request)["confirmation_id"]);
  auto approved =
      backend.post("/pairing/approve", {{"confirmation_id", (*again)["confirmation_id"]}});
  ASSERT_EQ(approved.status, 200u) << approved.body;
  ASSERT_TRUE(phone.expect("^event paired ")) << phone.output();
}

// A code lives 3 s here. One the page keeps asking about outlives that many times over and
// still pairs the phone that presents it; one nobody asks about is gone.
TEST(PairingCode, StaysValidWhileThePageAsksAboutIt) {
  BackendProcess backend({{"HALCYRA_PAIRING_CODE_LIFETIME_S", "3"}}, {}, Program::product);
  auto events = backend.websocket("/ui/events");
  const auto made = std::chrono::steady_clock::now();
  auto shown = backend.get("/pairing/qr-payload").json();
  auto unwatched = backend.get("/pairing/qr-payload").json();
  const std::string token = shown["pairing_token"];
  const std::string status_path = "/pairing/status/" + token;

  // Asked about every second (the page asks every 2 s): well past the window it is still known.
  while (std::chrono::steady_clock::now() < made + 9s) {
    auto status = backend.get(status_path);
    ASSERT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(status.json(), (json{{"paired", false}, {"device_name", nullptr}}));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(backend.get("/pairing/status/" + unwatched["pairing_token"].get<std::string>()).status,
            404u);

  PhoneProcess phone({"--name", "QR Sim"});
  connect(phone, shown["tcp_port"]);
  phone.run("pair token=" + token);
  auto request = events->next_event("pairing_request");
  ASSERT_TRUE(request) << backend.output();
  auto approved =
      backend.post("/pairing/approve", {{"confirmation_id", (*request)["confirmation_id"]}});
  ASSERT_EQ(approved.status, 200u) << approved.body;
  ASSERT_TRUE(phone.expect("^event paired ")) << phone.output();
  auto status = backend.get(status_path);
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(status.json(), (json{{"paired", true}, {"device_name", "QR Sim"}}));
}

// One step on a paired phone: what the page does, what the backend answers and reports as the
// ringing state, and whether a request reached the phone.
struct RingStep {
  const char* action;  // "ring", "stop-ring" or "reconnect"
  const char* status;  // the answer's status (empty for reconnect)
  const char* state;   // GET /devices/{id}/ring afterwards
  bool phone_asked;    // a findmyphone request reached the phone
};

TEST(Ringing, NeverClaimsAStopThePhoneDidNotMake) {
  BackendProcess backend({}, {}, Program::product);
  auto events = backend.websocket("/ui/events");
  PhoneProcess phone({"--name", "Ring Sim"});
  ASSERT_TRUE(pair_phone(backend, *events, phone));
  int port = backend.get("/pairing/qr-payload").json()["tcp_port"];
  const std::string path = "/devices/" + phone.id();

  const RingStep steps[] = {
      // Not known to ring: a request would start it, so nothing is sent.
      {"stop-ring", "not_ringing", "idle", false},
      {"ring", "ringing", "ringing", true},
      // The second request is all the protocol has; whether it stops is up to the phone.
      {"stop-ring", "stop_requested", "stop_requested", true},
      {"stop-ring", "stop_requested", "stop_requested", false},
      {"ring", "ringing", "ringing", true},
      // The phone drops its ringing with the link: known to be quiet.
      {"reconnect", "", "idle", false},
      {"stop-ring", "not_ringing", "idle", false},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n++) + ": " + step.action);
    if (std::string(step.action) == "reconnect") {
      phone.run("disconnect");
      phone.run("connect 127.0.0.1 " + std::to_string(port));
      ASSERT_TRUE(phone.expect("^event paired ")) << phone.output();
      ASSERT_TRUE(eventually(
          [&] { return backend.get("/pairing/devices").json()[0]["connected"] == true; }));
    } else {
      auto res = backend.post(path + "/" + step.action);
      ASSERT_EQ(res.status, 200u) << res.body;
      EXPECT_EQ(res.json()["status"], step.status);
      if (res.json()["status"] == "stop_requested") {
        EXPECT_NE(res.json()["message"].get<std::string>().find("Ring Sim"), std::string::npos);
      }
    }
    EXPECT_EQ(backend.get(path + "/ring").json(), (json{{"ringing", step.state}}));
    EXPECT_EQ(phone.expect("^event ring$", step.phone_asked ? 15s : 700ms).has_value(),
              step.phone_asked)
        << phone.output();
  }

  // Unknown and offline devices are refused as before.
  EXPECT_EQ(backend.post("/devices/nobody/stop-ring").status, 404u);
  EXPECT_EQ(backend.get("/devices/nobody/ring").status, 404u);
  phone.run("disconnect");
  ASSERT_TRUE(
      eventually([&] { return backend.get("/pairing/devices").json()[0]["connected"] == false; }));
  EXPECT_EQ(backend.post(path + "/stop-ring").status, 409u);
  EXPECT_EQ(backend.get(path + "/ring").json(), (json{{"ringing", "idle"}}));
}

}  // namespace
}  // namespace halcyra::test
