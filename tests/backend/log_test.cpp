// What the backend's log says about phones, read from the real process while a real phone (the
// simulator over TLS) pairs, syncs and is refused: every event is there with the device's name
// and id, and nothing private ever is (the UI token, clipboard text, notification texts, the rest
// of a refused link).
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using nlohmann::json;

const std::string kClipboardMarker = "clip-marker-7d1f0c";
const std::string kTitleMarker = "title-marker-52aa9e";
const std::string kTextMarker = "text-marker-9b04e1";
const std::string kLinkMarker = "link-marker-c4d5f6";

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

bool logged(BackendProcess& b, const std::string& text) {
  return wait_until([&] { return b.output().find(text) != std::string::npos; });
}

std::string send(const std::string& type, const json& body) {
  return "send " + type + " " + body.dump();
}

TEST(BackendLog, TellsWhatHappensWithPhonesAndKeepsWhatIsPrivate) {
  BackendProcess b(Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);

  PhoneProcess phone({"--name", "Logged Phone"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  const std::string who = phone.id() + " (Logged Phone)";
  EXPECT_TRUE(logged(b, "device " + who + " asks to pair")) << b.output();
  EXPECT_TRUE(logged(b, "device " + who + " paired: the user accepted")) << b.output();

  // Private things pass through: a clipboard, a notification, a link that is not a web link.
  phone.run(send("kdeconnect.clipboard", {{"content", kClipboardMarker}}));
  EXPECT_TRUE(wait_until([&] { return !b.get("/clipboard/last-sync").json().is_null(); }));
  phone.run(send("kdeconnect.notification", {{"id", "n1"},
                                             {"appName", "Chat"},
                                             {"title", kTitleMarker},
                                             {"text", kTextMarker},
                                             {"requestReplyId", "r1"}}));
  EXPECT_TRUE(wait_until([&] {
    auto list = b.get("/notifications").json();
    return list.is_array() && !list.empty();
  }));
  phone.run(send("kdeconnect.share.request", {{"url", "javascript:alert('" + kLinkMarker + "')"}}));
  EXPECT_TRUE(logged(b, "refused a link from " + phone.id())) << b.output();

  // Someone else claims to be the paired phone, with a certificate of its own.
  PhoneProcess impostor({"--name", "Impostor", "--device-id", phone.id()});
  auto port = std::to_string(b.get("/pairing/qr-payload").json()["tcp_port"].get<int>());
  impostor.run("connect 127.0.0.1 " + port);
  EXPECT_TRUE(logged(b, "refused device " + phone.id() + " (Impostor): certificate differs"))
      << b.output();
  impostor.stop();

  // A stranger: its packets are refused, and so is its pairing, by the user.
  PhoneProcess stranger({"--name", "Stranger"});
  stranger.run("connect 127.0.0.1 " + port);
  ASSERT_TRUE(stranger.expect("^event connected "));
  const std::string stranger_who = stranger.id() + " (Stranger)";
  // A type we do not list as incoming: only a careless peer sends it.
  stranger.run("send-any kdeconnect.ping {}");
  EXPECT_TRUE(logged(b, "refused kdeconnect.ping from unpaired device " + stranger_who))
      << b.output();
  stranger.run("pair");
  auto request = events->next_event("pairing_request");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(b.post("/pairing/deny", {{"confirmation_id", (*request)["confirmation_id"]}}).status,
            200u);
  EXPECT_TRUE(logged(b, "pair request from " + stranger_who + " ended: refused by the user"))
      << b.output();
  stranger.run("pair");
  EXPECT_TRUE(logged(b, "refused a pair request from " + stranger_who + ": the device is blocked"))
      << b.output();
  stranger.stop();

  // The user removes the phone, then the phone goes away.
  EXPECT_EQ(b.del("/pairing/devices/" + phone.id()).status, 204u);
  EXPECT_TRUE(logged(b, "device " + who + " unpaired by the user")) << b.output();
  phone.run("disconnect");
  EXPECT_TRUE(logged(b, "device " + who + " disconnected")) << b.output();
  phone.stop();
  EXPECT_EQ(b.stop(), 0);

  const std::string out = b.output();
  EXPECT_NE(out.find("paired device " + who + " connected from 127.0.0.1"), std::string::npos)
      << out;
  for (const auto& secret : {kToken, kClipboardMarker, kTitleMarker, kTextMarker, kLinkMarker}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " was logged:\n" << out;
  }
  // Every line is an event line, apart from the two that tell the host the service's state.
  const std::regex event_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info |warn |error) [a-z]+: .+)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("halcyra-backend listening on ") || line == "halcyra-backend stopped")
      continue;
    EXPECT_TRUE(std::regex_match(line, event_line)) << line;
  }
}

}  // namespace
}  // namespace halcyra::test
