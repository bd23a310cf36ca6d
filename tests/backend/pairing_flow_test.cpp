// Pairing, listing, removal, ringing and hand-off through the loopback phone.
#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using nlohmann::json;

// Next "pairing_request" payload on the event stream.
json next_pairing_request(WsClient& events) {
  // Reads at most five frames, so a stream busy with other event types can't keep the test here.
  // Frames of another type are consumed and lost; a read that yields no frame ends the loop early.
  for (int i = 0; i < 5; ++i) {
    auto frame = events.read();
    if (!frame) break;
    // With exceptions turned off, malformed text parses to a discarded value. It fails
    // is_object(), so the loop moves on to the next frame instead of throwing.
    auto j = json::parse(*frame, nullptr, false);
    if (j.is_object() && j["type"] == "pairing_request") return j["payload"];
  }
  // Becomes a JSON null, not a pointer. Callers can detect the missing request with is_object().
  return nullptr;
}

// Creates a loopback phone and asks to pair; returns the event payload.
json request_pairing(BackendProcess& b, WsClient& events, const std::string& id,
                     const std::string& name) {
  // The phone has to exist before it can ask to pair, and the caller must have opened the event
  // stream already, as the request is read from it afterwards.
  EXPECT_EQ(b.post("/test/loopback/phones", {{"id", id}, {"device_name", name}}).status, 200u);
  auto res = b.post("/test/loopback/phones/" + id + "/pair", {{"device_name", name}});
  EXPECT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.json()["requested"], true);
  return next_pairing_request(events);
}

// The list accumulates over a phone's life, so a test that cares which action sent a packet clears
// it first.
json sent_packets(BackendProcess& b, const std::string& id) {
  return b.get("/test/loopback/phones/" + id + "/sent").json();
}

// The body must match as a whole: {"pair": true} is not found in a packet whose body holds a
// further field.
bool sent_contains(const json& sent, const std::string& type, const json& body) {
  for (const auto& p : sent) {
    if (p["type"] == type && p["body"] == body) return true;
  }
  return false;
}

TEST(PairingFlow, ApproveListsAndPersistsAcrossRestart) {
  BackendProcess b;
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  auto qr = b.get("/pairing/qr-payload").json();
  auto token = qr["pairing_token"].get<std::string>();
  // Each fetch issues a new token, yet the earlier one stays known: its status below is 200 with
  // paired false.
  EXPECT_NE(b.get("/pairing/qr-payload").json()["pairing_token"], token);
  auto status = b.get("/pairing/status/" + token);
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.json()["paired"], false);

  // The newest token is the one on screen.
  qr = b.get("/pairing/qr-payload").json();
  token = qr["pairing_token"].get<std::string>();
  auto request = request_pairing(b, *events, "phone1", "Pixel 7");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["device_name"], "Pixel 7");
  auto cid = request["confirmation_id"].get<std::string>();
  EXPECT_FALSE(cid.empty());
  // A request that is still waiting for the user must not show up as a device.
  EXPECT_TRUE(b.get("/pairing/devices").json().empty());

  EXPECT_EQ(b.post("/pairing/approve", {{"confirmation_id", cid}}).status, 200u);
  status = b.get("/pairing/status/" + token);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(status.json(), (json{{"paired", true}, {"device_name", "Pixel 7"}}));
  EXPECT_TRUE(sent_contains(sent_packets(b, "phone1"), "kdeconnect.pair", {{"pair", true}}));

  auto list = b.get("/pairing/devices").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (json{{"id", "phone1"},
                           {"device_name", "Pixel 7"},
                           {"connected", true},
                           {"battery_level", nullptr},
                           {"battery_charging", nullptr},
                           {"battery_low", nullptr}}));
  // Approval used up the confirmation id, so a repeat finds nothing.
  EXPECT_EQ(b.post("/pairing/approve", {{"confirmation_id", cid}}).status, 404u);

  // Battery reports reach the list.
  EXPECT_EQ(b.post("/test/loopback/phones/phone1/packet",
                   {{"type", "kdeconnect.battery"},
                    {"body", {{"currentCharge", 57}, {"isCharging", false}}}})
                .status,
            200u);
  EXPECT_EQ(b.get("/pairing/devices").json()[0]["battery_level"], 57);

  b.start();  // restart on the same data
  list = b.get("/pairing/devices").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "phone1");
  EXPECT_EQ(list[0]["device_name"], "Pixel 7");
  // The pairing is stored but the link state is not: the same phone was listed as connected before
  // the restart.
  EXPECT_EQ(list[0]["connected"], false);

  auto dir = b.data_home() / "halcyra";
  // The mask leaves just the nine rwx bits, so a set-id or sticky bit does not affect the
  // comparison. The directory must be 0700, and the database below 0600.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "halcyra.db").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(PairingFlow, DenyBlocksTheDeviceAndInvalidatesTheToken) {
  BackendProcess b;
  auto events = b.websocket("/ui/events");
  auto token = b.get("/pairing/qr-payload").json()["pairing_token"].get<std::string>();
  auto request = request_pairing(b, *events, "phone2", "Galaxy");
  auto cid = request["confirmation_id"].get<std::string>();
  EXPECT_EQ(b.post("/pairing/deny", {{"confirmation_id", cid}}).status, 200u);
  auto status = b.get("/pairing/status/" + token);
  EXPECT_EQ(status.status, 404u);
  EXPECT_TRUE(status.json()["detail"].is_string());
  EXPECT_TRUE(sent_contains(sent_packets(b, "phone2"), "kdeconnect.pair", {{"pair", false}}));
  // A denial uses up the confirmation id for both answers, so a denied request can't be approved
  // later.
  EXPECT_EQ(b.post("/pairing/deny", {{"confirmation_id", cid}}).status, 404u);
  EXPECT_EQ(b.post("/pairing/approve", {{"confirmation_id", cid}}).status, 404u);

  // A blocked device is refused without asking, also after a restart.
  b.start();
  // The old stream ended with the restarted process. The new one is opened before the phone asks,
  // or a wrongly sent event could be missed.
  events = b.websocket("/ui/events");
  b.post("/test/loopback/phones", {{"id", "phone2"}, {"device_name", "Galaxy"}});
  auto again = b.post("/test/loopback/phones/phone2/pair", json::object());
  EXPECT_EQ(again.json()["requested"], false);
  // Proves an absence, so a passing run waits out the full 300 ms.
  EXPECT_FALSE(events->read(std::chrono::milliseconds(300)));
  EXPECT_TRUE(b.get("/pairing/devices").json().empty());
}

TEST(PairingFlow, RemoveRingAndHandoff) {
  BackendProcess b;
  auto events = b.websocket("/ui/events");
  b.get("/pairing/qr-payload");
  // auto copies the id out of the temporary payload. If no request came, the id is null, and the
  // assertion on the approval stops the test.
  auto cid = request_pairing(b, *events, "phone3", "Moto")["confirmation_id"];
  ASSERT_EQ(b.post("/pairing/approve", {{"confirmation_id", cid}}).status, 200u);

  EXPECT_EQ(b.post("/devices/phone3/ring").status, 200u);
  EXPECT_EQ(b.post("/devices/phone3/stop-ring").status, 200u);
  int rings = 0;
  for (const auto& p : sent_packets(b, "phone3"))
    rings += p["type"] == "kdeconnect.findmyphone.request";
  // Ring and stop-ring send the same packet type, so one call of each makes two.
  EXPECT_EQ(rings, 2);

  auto unknown = b.post("/devices/nobody/ring");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_TRUE(unknown.json()["detail"].is_string());

  // Hand-off: nothing, then the phone's link, with a stable id.
  EXPECT_TRUE(b.get("/handoff/pending").json().is_null());
  b.post("/test/loopback/phones/phone3/packet",
         {{"type", "kdeconnect.share.request"}, {"body", {{"url", "https://example.org/a"}}}});
  auto pending = b.get("/handoff/pending").json();
  EXPECT_EQ(pending["url"], "https://example.org/a");
  // Reading the pending link does not consume it: a second read returns the same id.
  EXPECT_EQ(b.get("/handoff/pending").json()["id"], pending["id"]);

  // Offline: ringing needs a connected device.
  b.post("/test/loopback/phones/phone3/disconnect");
  // A known but offline phone gives 409, whereas the unknown id above gave 404.
  auto offline = b.post("/devices/phone3/ring");
  EXPECT_EQ(offline.status, 409u);
  EXPECT_NE(offline.json()["detail"].get<std::string>().find("not connected"), std::string::npos);
  EXPECT_EQ(b.get("/pairing/devices").json()[0]["connected"], false);
  // Reconnected so that the unpair packet expected after the removal has a link to go out on.
  b.post("/test/loopback/phones/phone3/connect");

  // Empties the sent list, so the pair false packet found below can only come from the removal.
  b.request(boost::beast::http::verb::delete_, "/test/loopback/phones/phone3/sent");
  auto removed = b.del("/pairing/devices/phone3");
  EXPECT_EQ(removed.status, 204u);
  EXPECT_TRUE(removed.body.empty());
  EXPECT_TRUE(sent_contains(sent_packets(b, "phone3"), "kdeconnect.pair", {{"pair", false}}));
  EXPECT_TRUE(b.get("/pairing/devices").json().empty());
  EXPECT_EQ(b.del("/pairing/devices/phone3").status, 404u);
  // Once removed, the phone counts as unknown: 404, not the 409 it gave while offline.
  EXPECT_EQ(b.post("/devices/phone3/ring").status, 404u);
}

TEST(PairingFlow, RingNeedsAPhoneThatSupportsIt) {
  BackendProcess b;
  auto events = b.websocket("/ui/events");
  b.get("/pairing/qr-payload");
  // An empty accepts list makes a phone that takes no ring request. request_pairing() has no way
  // to pass it, so the steps are spelled out here.
  b.post("/test/loopback/phones",
         {{"id", "mute"}, {"device_name", "Mute"}, {"accepts", json::array()}});
  b.post("/test/loopback/phones/mute/pair", json::object());
  auto request = next_pairing_request(*events);
  ASSERT_TRUE(request.is_object());
  b.post("/pairing/approve", {{"confirmation_id", request["confirmation_id"]}});
  auto res = b.post("/devices/mute/ring");
  EXPECT_EQ(res.status, 409u);
  // Being offline also answers 409, so the detail text is what tells the two cases apart.
  EXPECT_NE(res.json()["detail"].get<std::string>().find("does not support"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::test
