// Feature areas over real sockets: the real backend process, driven through the loopback
// phone. One happy flow per area and the errors the page can meet.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using nlohmann::json;

// A paired, connected loopback phone. `accepts` limits what it takes (stock phone).
void pair_phone(BackendProcess& b, const std::string& id, const std::string& name,
                std::optional<json> accepts = std::nullopt) {
  // The event socket is opened before the phone asks to pair, because the approval below needs the
  // confirmation_id and that arrives in an event frame. Opened later, the socket could miss it.
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  json phone{{"id", id}, {"device_name", name}};
  // Without a limit the key is left out altogether, not sent as null.
  if (accepts) phone["accepts"] = *accepts;
  ASSERT_EQ(b.post("/test/loopback/phones", phone).status, 200u);
  ASSERT_EQ(b.post("/test/loopback/phones/" + id + "/pair", {{"device_name", name}}).status, 200u);
  // Other events may come before the pairing request, so up to five frames are read and those of
  // another type are skipped. A frame that is not JSON parses to a discarded value instead of
  // throwing, fails is_object() and is skipped too.
  for (int i = 0; i < 5; ++i) {
    auto frame = events->read();
    ASSERT_TRUE(frame.has_value());
    auto j = json::parse(*frame, nullptr, false);
    if (j.is_object() && j["type"] == "pairing_request") {
      auto cid = j["payload"]["confirmation_id"].get<std::string>();
      ASSERT_EQ(b.post("/pairing/approve", {{"confirmation_id", cid}}).status, 200u);
      // The record of sent packets is dropped once pairing is approved, so the tests do not find
      // pairing traffic in what sent() and last_sent() give them.
      b.del("/test/loopback/phones/" + id + "/sent");
      return;
    }
  }
  // This ends the helper, not its caller, but the fatal failure is recorded. When it happens
  // within SetUp, gtest does not run the test body.
  FAIL() << "no pairing request for " << id;
}

// Plays a packet as if the phone had sent it. The tests read the resulting state right after this
// returns, without polling, so they count on the packet having been handled by the time the route
// answers.
void from_phone(BackendProcess& b, const std::string& id, const std::string& type,
                const json& body) {
  auto res = b.post("/test/loopback/phones/" + id + "/packet", {{"type", type}, {"body", body}});
  ASSERT_EQ(res.status, 200u) << res.body;
}

// What the backend has sent to this phone since the list was last deleted, oldest first. The order
// matters: last_sent() takes the back, and other tests compare neighbouring packets.
json sent(BackendProcess& b, const std::string& id) {
  return b.get("/test/loopback/phones/" + id + "/sent").json();
}

json last_sent(BackendProcess& b, const std::string& id) {
  json all = sent(b, id);
  // Calling back() on an empty array is undefined, so an empty list gives null, which then simply
  // differs from the expected packet.
  return all.empty() ? json(nullptr) : all.back();
}

// Status and detail of an answer, for compact error tables.
std::string outcome(const HttpResult& r) {
  // A 404 whose body is {"detail": "Unknown device: ghost"} becomes "404 Unknown device: ghost". A
  // body that is not a JSON object, or has no detail, leaves the status and a trailing space, so a
  // comparison with a full message fails instead of throwing.
  auto j = json::parse(r.body, nullptr, false);
  std::string detail = j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : "";
  return std::to_string(r.status) + " " + detail;
}

// gtest builds a new fixture for each test and the backend is a plain member, so every test gets
// its own process. That is why tests may expect empty state at their start and need not undo what
// they change.
class FeaturesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.alive());
    // Start-up output can name other listeners first: wait until HTTP itself answers.
    for (int i = 0; i < 200; ++i) {
      // A connection that cannot be made yet throws, and each such try waits 25 ms: 200 tries are
      // about 5 seconds. Running out of tries asserts nothing here; the failure then shows in the
      // requests of pair_phone.
      try {
        if (b.get("/clipboard/last-sync").status == 200u) break;
      } catch (const std::exception&) {
        usleep(25000);
      }
    }
    // This phone states no limit and serves the working flows. The next one takes pings and
    // nothing else, so it serves the "does not support" answers.
    pair_phone(b, "phone1", "Pixel");
    pair_phone(b, "stock1", "Stock", json::array({"kdeconnect.ping"}));
  }
  void TearDown() override {
    // The output has to be read here, while the backend member still exists: members are destroyed
    // after TearDown.
    if (HasFailure()) std::cerr << "backend output:\n" << b.output() << std::endl;
  }
  BackendProcess b;
};

TEST_F(FeaturesTest, ClipboardShowsThePhonesClipAndClears) {
  EXPECT_TRUE(b.get("/clipboard/last-sync").json().is_null());
  from_phone(b, "phone1", "kdeconnect.clipboard", {{"content", "hello\nworld"}});
  json sync = b.get("/clipboard/last-sync").json();
  EXPECT_EQ(sync["direction"], "received");
  // The preview is a single line: the line break in the clip is shown as a space.
  EXPECT_EQ(sync["preview"], "hello world");
  // The time comes from the clock of the run, so its type is checked and not its value.
  EXPECT_TRUE(sync["synced_at"].is_string());
  EXPECT_EQ(b.post("/clipboard/clear").status, 200u);
  EXPECT_TRUE(b.get("/clipboard/last-sync").json().is_null());
}

TEST_F(FeaturesTest, FileSendFollowsProgressCancelAndDelivery) {
  auto dir = b.data_home().parent_path();
  auto file = dir / "report.pdf";
  // The stream is a temporary, destroyed at the end of this statement. The 4096 bytes are
  // therefore flushed and the file closed before the backend is asked to read its size.
  std::ofstream(file) << std::string(4096, 'r');
  EXPECT_TRUE(b.get("/files/last-transfer").json().is_null());

  auto res = b.post("/files/send", {{"device_id", "phone1"}, {"file_path", file.string()}});
  ASSERT_EQ(res.status, 200u) << res.body;
  json t = res.json();
  // Nothing moves until the loopback routes report it, so the first answer can be expected to be
  // pending with the full size already known.
  EXPECT_EQ(t["status"], "pending");
  EXPECT_EQ(t["file_name"], "report.pdf");
  EXPECT_EQ(t["total_bytes"], 4096);
  std::string id = t["transfer_id"];
  json offers = b.get("/test/loopback/files").json();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["path"], file.string());
  EXPECT_EQ(offers[0]["device_id"], "phone1");

  b.post("/test/loopback/files/" + id + "/progress", {{"bytes", 1536}});
  EXPECT_EQ(b.get("/files/last-transfer").json()["bytes_transferred"], 1536);
  res = b.post("/files/cancel/" + id);
  EXPECT_EQ(res.json()["status"], "cancelled");
  // The cancel has to reach the side that carries the file, not just the record shown to the page.
  EXPECT_EQ(b.get("/test/loopback/files").json()[0]["cancelled"], true);
  // A cancelled transfer cannot be cancelled again. The status alone is compared, which leaves the
  // wording of the message free.
  EXPECT_EQ(outcome(b.post("/files/cancel/" + id)).substr(0, 3), "409");

  // Sending the same file again makes a new transfer with its own id, and last-transfer follows
  // the newer one.
  std::string second =
      b.post("/files/send", {{"device_id", "phone1"}, {"file_path", file.string()}})
          .json()["transfer_id"];
  b.post("/test/loopback/files/" + second + "/finish", {{"delivered", true}});
  t = b.get("/files/last-transfer").json();
  EXPECT_EQ(t["status"], "delivered");
  // No progress was reported for this transfer, so the 4096 comes from finishing it as delivered:
  // the count is raised to the full size.
  EXPECT_EQ(t["bytes_transferred"], 4096);
  EXPECT_EQ(b.post("/files/clear-history").status, 200u);
  EXPECT_TRUE(b.get("/files/last-transfer").json().is_null());
}

TEST_F(FeaturesTest, FileSendErrors) {
  auto dir = b.data_home().parent_path();
  auto file = dir / "a.txt";
  std::ofstream(file) << "a";
  // Each case pairs a request body with the exact status and message it must get. The refusals
  // cover the path, the fields and the phone in turn.
  struct Case {
    json body;
    std::string expected;
  } cases[] = {
      {{{"device_id", "phone1"}, {"file_path", (dir / "missing.txt").string()}},
       "400 File not found: " + (dir / "missing.txt").string()},
      {{{"device_id", "phone1"}, {"file_path", dir.string()}},
       "400 Path is a directory, not a file: " + dir.string()},
      {{{"device_id", "phone1"}}, "400 Missing field 'file_path'."},
      {{{"device_id", "phone1"}, {"file_path", 7}}, "400 Field 'file_path' must be a string."},
      {{{"device_id", "stock1"}, {"file_path", file.string()}},
       "409 Stock does not support receiving files."},
      {{{"device_id", "nobody"}, {"file_path", file.string()}}, "404 Unknown device: nobody"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(b.post("/files/send", c.body)), c.expected) << c.body;
  // The disconnect waits until the table is done, since its cases use phone1 as a connected phone.
  // The phone stays paired, so the next answer is a 409 with its name and not a 404.
  b.post("/test/loopback/phones/phone1/disconnect");
  EXPECT_EQ(outcome(b.post("/files/send", {{"device_id", "phone1"}, {"file_path", file.string()}})),
            "409 Pixel is not connected.");
  EXPECT_EQ(outcome(b.post("/files/cancel/unknown-id")), "404 Unknown transfer: unknown-id");
  // After all these refusals there is still no last transfer: a refused send must not leave a
  // record behind.
  EXPECT_TRUE(b.get("/files/last-transfer").json().is_null());
}

TEST_F(FeaturesTest, SmsConversationsThreadsAndSending) {
  // In this brace notation a list of key-value pairs is an object, and one more pair of braces
  // around it makes an array. So "messages" and "addresses" are arrays of one object each.
  from_phone(b, "phone1", "kdeconnect.sms.messages",
             {{"version", 2},
              {"messages",
               {{{"_id", 11},
                 {"thread_id", 3},
                 {"addresses", {{{"address", "+1 555 0100"}}}},
                 {"body", "Are you coming?"},
                 {"date", 1797334864492},
                 {"type", 1},
                 {"read", 0}}}}});
  json convos = b.get("/sms/conversations").json();
  ASSERT_EQ(convos.size(), 1u);
  EXPECT_EQ(convos[0]["address"], "+1 555 0100");
  EXPECT_EQ(convos[0]["last_message"], "Are you coming?");
  // The direction comes from type 1 in the packet, and the unread flag below from read 0.
  EXPECT_EQ(convos[0]["direction"], "in");
  EXPECT_EQ(convos[0]["unread"], true);
  // The packet's date is in milliseconds since 1970: 1797334864492 is 1797334864 seconds and 492
  // ms, and the fraction is kept as ".492".
  EXPECT_EQ(convos[0]["date"], "2026-12-15T11:41:04.492Z");

  // The plus sign is sent as %2B because a bare plus in a query may be read as a space. The
  // address has to match "+1 555 0100" exactly.
  json thread = b.get("/sms/thread?address=%2B1%20555%200100").json();
  ASSERT_EQ(thread["messages"].size(), 1u);
  EXPECT_EQ(thread["messages"][0]["body"], "Are you coming?");
  // Opening a thread also asks the phone for its messages. The page passed an address, so threadID
  // 3 shows that the backend looked up the thread number it had learned from the packet.
  EXPECT_EQ(last_sent(b, "phone1"), (json{{"type", "kdeconnect.sms.request_conversation"},
                                          {"body", {{"threadID", 3}, {"numberToRequest", 100}}}}));

  auto res =
      b.post("/sms/send", {{"address", "+1 555 0100"}, {"body", "Yes"}, {"device_id", "phone1"}});
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(last_sent(b, "phone1")["body"], (json{{"version", 2},
                                                  {"addresses", {{{"address", "+1 555 0100"}}}},
                                                  {"messageBody", "Yes"}}));
  // The phone has not reported the sent text back, yet the thread already holds it, placed after
  // the received one.
  thread = b.get("/sms/thread?address=%2B1%20555%200100").json();
  ASSERT_EQ(thread["messages"].size(), 2u);
  EXPECT_EQ(thread["messages"][1]["direction"], "out");

  EXPECT_EQ(b.post("/sms/refresh").status, 200u);
  json after_refresh = sent(b, "phone1");
  // The size is unsigned, so with fewer than two packets the index size() - 2 would wrap around.
  // This check has to stay fatal.
  ASSERT_GE(after_refresh.size(), 2u);
  // A refresh sends two packets, conversations first and contacts second, so they are found
  // counting from the end, whatever was sent before.
  EXPECT_EQ(after_refresh[after_refresh.size() - 2]["type"],
            "kdeconnect.sms.request_conversations");
  EXPECT_EQ(after_refresh.back()["type"], "kdeconnect.contacts.request_all_uids_timestamps");

  // A null device_id is accepted as a field and gets as far as the choice of a phone, hence 409.
  // The missing body below is a 400.
  EXPECT_EQ(
      outcome(b.post("/sms/send", {{"address", "+1"}, {"body", "x"}, {"device_id", nullptr}})),
      "409 No connected device to send the message from.");
  EXPECT_EQ(outcome(b.post("/sms/send", {{"address", "+1"}, {"device_id", "phone1"}})),
            "400 Missing field 'body'.");
  EXPECT_EQ(
      outcome(b.post("/sms/send", {{"address", "+1"}, {"body", "x"}, {"device_id", "stock1"}})),
      "409 Stock does not support sending text messages.");
  EXPECT_EQ(outcome(b.get("/sms/thread")), "400 Missing query parameter 'id' or 'address'.");
  // A conversation id joins the device and the thread, "phone1/3", and its slash is encoded as %2F
  // in the query. A limit of 0 is the nearest value that is not positive.
  EXPECT_EQ(outcome(b.get("/sms/thread?id=phone1%2F3&limit=0")),
            "400 Query parameter 'limit' must be a positive number.");
  EXPECT_EQ(outcome(b.post("/sms/older", {{"id", "phone1/99"}})), "404 No such conversation.");
  // Message 11 exists in thread 3 but carries no attachment, so it is the picture that is not
  // found.
  EXPECT_EQ(outcome(b.post("/sms/attachment",
                           {{"id", "phone1/3"}, {"message_id", "11"}, {"part_id", 1}})),
            "404 No such picture in this conversation.");
}

// A ping goes only to a phone that lists it as incoming; the others are told why not.
TEST_F(FeaturesTest, PingGoesOnlyToAPhoneThatTakesIt) {
  ASSERT_EQ(b.post("/devices/stock1/ping").status, 200u);
  // The body is an explicit json::object() because the packet must carry an empty object, not
  // null.
  EXPECT_EQ(last_sent(b, "stock1"), (json{{"type", "kdeconnect.ping"}, {"body", json::object()}}));
  // This phone is connected and takes packets, just not pings, so the refusal can come from its
  // list alone.
  pair_phone(b, "quiet1", "Quiet", json::array({"kdeconnect.sms.request"}));
  EXPECT_EQ(outcome(b.post("/devices/quiet1/ping")),
            "409 Device Quiet does not support this (kdeconnect.ping)");
  // Every recorded packet is checked, not just the last one, as a ping could be followed by
  // something else. An empty list passes as well.
  for (const auto& packet : sent(b, "quiet1")) EXPECT_NE(packet["type"], "kdeconnect.ping");
  EXPECT_EQ(outcome(b.post("/devices/unknown1/ping")), "404 Unknown device unknown1");
}

TEST_F(FeaturesTest, CallRingsIsAnsweredAndEnded) {
  EXPECT_EQ(b.get("/call/state").json()["state"], "idle");
  from_phone(b, "phone1", "kdeconnect.telephony",
             {{"event", "ringing"}, {"phoneNumber", "+15550100"}, {"contactName", "Ann"}});
  // The whole object is compared, so a missing or an extra field fails. The photo is null because
  // the packet had none.
  EXPECT_EQ(b.get("/call/state").json(), (json{{"state", "ringing"},
                                               {"device_id", "phone1"},
                                               {"contact_name", "Ann"},
                                               {"number", "+15550100"},
                                               {"photo", nullptr}}));
  ASSERT_EQ(b.post("/call/control", {{"action", "answer"}, {"device_id", "phone1"}}).status, 200u);
  EXPECT_EQ(last_sent(b, "phone1"),
            (json{{"type", "kdeconnect.halcyra.call.control"}, {"body", {{"action", "answer"}}}}));
  from_phone(b, "phone1", "kdeconnect.telephony",
             {{"event", "talking"}, {"phoneNumber", "+15550100"}});
  EXPECT_EQ(b.get("/call/state").json()["state"], "talking");
  ASSERT_EQ(b.post("/call/control", {{"action", "end"}, {"device_id", "phone1"}}).status, 200u);
  EXPECT_EQ(b.get("/call/state").json()["state"], "talking");  // until the phone says otherwise
  // The end of a call is the same "talking" event with isCancel set, and here the flag is the
  // string "true", not a boolean.
  from_phone(b, "phone1", "kdeconnect.telephony", {{"event", "talking"}, {"isCancel", "true"}});
  EXPECT_EQ(b.get("/call/state").json()["state"], "idle");

  EXPECT_EQ(outcome(b.post("/call/control", {{"action", "end"}, {"device_id", "phone1"}})),
            "409 There is no call on Pixel.");
  // There is no call at this point, and yet the answer is 400 and not 409: the action is checked
  // before the state of the call.
  EXPECT_EQ(outcome(b.post("/call/control", {{"action", "mute"}, {"device_id", "phone1"}})),
            "400 Field 'action' must be \"answer\", \"decline\" or \"end\".");
  // The stock phone needs a ringing call of its own first. Without it the refusal could be for a
  // missing call and would say nothing about what its app can do.
  from_phone(b, "stock1", "kdeconnect.telephony", {{"event", "ringing"}, {"phoneNumber", "+1"}});
  EXPECT_EQ(outcome(b.post("/call/control", {{"action", "decline"}, {"device_id", "stock1"}})),
            "409 The KDE Connect app on Stock cannot decline calls from the PC; use the phone.");
}

TEST_F(FeaturesTest, NotificationsReplyDismissAndClear) {
  // Here the time is a string of milliseconds, unlike the number in a text message, and it must
  // come out in the same format.
  from_phone(b, "phone1", "kdeconnect.notification",
             {{"id", "0|chat|1"},
              {"appName", "Chat"},
              {"title", "Ann"},
              {"text", "Lunch?"},
              {"time", "1797334864492"},
              {"requestReplyId", "r-1"},
              {"isClearable", true}});
  // Without a requestReplyId this one cannot be answered, which the refused reply further down
  // relies on.
  from_phone(b, "phone1", "kdeconnect.notification",
             {{"id", "0|mail|2"}, {"appName", "Mail"}, {"title", "Invoice"}, {"text", "Due"}});
  json list = b.get("/notifications").json();
  ASSERT_EQ(list.size(), 2u);
  // The order of the list is not part of what is tested, so the chat is looked up by its app name.
  json chat = list[0]["app_name"] == "Chat" ? list[0] : list[1];
  EXPECT_EQ(chat["can_reply"], true);
  EXPECT_EQ(chat["posted_at"], "2026-12-15T11:41:04.492Z");
  std::string chat_id = chat["notification_id"];

  ASSERT_EQ(b.post("/notifications/reply", {{"notification_id", chat_id}, {"text", "Sure"}}).status,
            200u);
  // The page names a notification by notification_id, while the phone is sent its own values back:
  // the reply id "r-1" here and its id "0|chat|1" in the dismissal below.
  EXPECT_EQ(last_sent(b, "phone1"),
            (json{{"type", "kdeconnect.notification.reply"},
                  {"body", {{"requestReplyId", "r-1"}, {"message", "Sure"}}}}));
  ASSERT_EQ(b.post("/notifications/dismiss", {{"notification_id", chat_id}}).status, 200u);
  EXPECT_EQ(last_sent(b, "phone1"), (json{{"type", "kdeconnect.notification.request"},
                                          {"body", {{"cancel", "0|chat|1"}}}}));
  // The entry is gone as soon as the dismissal is accepted, without a word from the phone.
  EXPECT_EQ(b.get("/notifications").json().size(), 1u);

  std::string mail_id = b.get("/notifications").json()[0]["notification_id"];
  EXPECT_EQ(outcome(b.post("/notifications/reply", {{"notification_id", mail_id}, {"text", "x"}})),
            "409 This notification does not accept replies.");
  EXPECT_EQ(outcome(b.post("/notifications/dismiss", {{"notification_id", chat_id}})),
            "404 Unknown notification: " + chat_id);
  EXPECT_EQ(outcome(b.post("/notifications/reply", {{"notification_id", 5}})),
            "400 Field 'notification_id' must be a string.");
  EXPECT_EQ(b.post("/notifications/clear").status, 200u);
  EXPECT_TRUE(b.get("/notifications").json().empty());
}

TEST_F(FeaturesTest, MediaForThePcAndAPhone) {
  // This backend has neither a session bus nor a sound server: the PC says so, and invents
  // nothing (tests/pc_media runs it against real ones).
  json state = b.get("/media/state").json();
  EXPECT_FALSE(state.contains("pc")) << state.dump();
  EXPECT_TRUE(state["pc_unavailable"].is_string());
  // Two phones are paired, but a phone gets an entry once it has reported a player.
  EXPECT_EQ(state["remote"], json::object());
  EXPECT_EQ(b.post("/media/play").status, 409u);
  EXPECT_EQ(b.post("/media/volume", {{"volume", 0.5}}).status, 409u);

  from_phone(b, "phone1", "kdeconnect.mpris",
             {{"player", "Spotify"},
              {"isPlaying", true},
              {"title", "Song"},
              {"artist", "Band"},
              {"volume", 80}});
  json phone = b.get("/media/state").json()["remote"]["phone1"];
  // The phone counts volume from 0 to 100 and the page from 0 to 1, so 80 becomes 0.8. The
  // player's name is shown as app_name.
  EXPECT_EQ(phone, (json{{"is_playing", true},
                         {"volume", 0.8},
                         {"muted", false},
                         {"title", "Song"},
                         {"artist", "Band"},
                         {"app_name", "Spotify"}}));
  ASSERT_EQ(b.post("/media/devices/phone1/pause").status, 200u);
  EXPECT_EQ(last_sent(b, "phone1"), (json{{"type", "kdeconnect.mpris.request"},
                                          {"body", {{"player", "Spotify"}, {"action", "Pause"}}}}));
  ASSERT_EQ(b.post("/media/devices/phone1/mute", {{"muted", true}}).status, 200u);
  // Muting is sent to the phone as a volume of 0, addressed to the player it last reported.
  EXPECT_EQ(last_sent(b, "phone1")["body"], (json{{"player", "Spotify"}, {"setVolume", 0}}));

  // A valid volume got 409 above as there is no sound server. The 400 here shows that the range is
  // checked before that.
  EXPECT_EQ(outcome(b.post("/media/volume", {{"volume", 2}})),
            "400 Field 'volume' must be between 0 and 1.");
  EXPECT_EQ(outcome(b.post("/media/mute", {{"muted", "yes"}})),
            "400 Field 'muted' must be true or false.");
  EXPECT_EQ(outcome(b.post("/media/devices/stock1/play")),
            "409 Stock does not support media control.");
  EXPECT_EQ(outcome(b.post("/media/devices/ghost/play")), "404 Unknown device: ghost");
  // An unknown action is no route at all, hence 404 and not a message about a field.
  EXPECT_EQ(b.post("/media/rewind").status, 404u);
}

TEST_F(FeaturesTest, WebcamWithoutAVirtualCameraSaysSo) {
  EXPECT_EQ(b.get("/webcam/state").json()["streaming"], false);
  // No V4L2 loopback device named "Halcyra Webcam" on the test machine: nothing is started.
  auto before = sent(b, "phone1").size();
  auto res = b.post("/webcam/devices/phone1/start", {{"resolution", "720p"}});
  // Failing to start is not an HTTP error: the answer is the usual state with streaming false and
  // the reason in its error field.
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.json()["streaming"], false);
  EXPECT_EQ(res.json()["device_name"], "Pixel");
  // The name of the camera has to be in the message; the rest of the wording is left open.
  EXPECT_NE(
      res.json()["error"].get<std::string>().find("No virtual camera named \"Halcyra Webcam\""),
      std::string::npos)
      << res.body;
  // The number of packets is the same as before, so the phone was not asked to turn on its camera
  // for a stream with nowhere to go.
  EXPECT_EQ(sent(b, "phone1").size(), before);
  EXPECT_EQ(outcome(b.post("/webcam/flip")), "409 The webcam is not streaming.");
  // Stopping when nothing runs gives the plain idle state, whereas flipping is refused.
  EXPECT_EQ(b.post("/webcam/stop").json()["streaming"], false);
  EXPECT_EQ(outcome(b.post("/webcam/devices/phone1/start", {{"resolution", "4k"}})),
            "400 Field 'resolution' must be \"720p\" or \"1080p\".");
  EXPECT_EQ(outcome(b.post("/webcam/devices/stock1/start", {{"resolution", "720p"}})),
            "409 Stock does not support streaming its camera.");
}

TEST_F(FeaturesTest, ScreenStreamReachesViewersAndInputReachesThePhone) {
  EXPECT_EQ(b.get("/screen/state").json(), (json{{"streaming", false},
                                                 {"device_id", nullptr},
                                                 {"device_name", nullptr},
                                                 {"error", nullptr}}));
  // The viewer has to be connected before the stream is pushed, since the frames and the viewer
  // count below depend on it.
  auto stream = b.websocket("/screen/ws-stream");
  ASSERT_TRUE(stream->open);
  // The token travels as the WebSocket subprotocol, and the backend has to answer with that same
  // protocol.
  EXPECT_EQ(stream->protocol, kToken);

  // The in-process phone sends parameter sets of a 1280x720 stream and a key frame.
  const std::string params = std::string(
      "\x00\x00\x00\x01\x67\x42\xc0\x1f\xd9\x00\x50\x05\xbb\x01\x10\x00\x00\x03\x00\x10\x00\x00"
      "\x03\x03\xc0\xf1\x83\x24\x80\x00\x00\x00\x01\x68\xce\x3c\x80",
      37);
  // The length is given because the data contains zero bytes; built from the pointer alone, the
  // string would end at the first one. With the 37 bytes above that makes 45, which is the 60
  // base64 characters posted below.
  const std::string key("\x00\x00\x01\x65\x88\x84\x00\x21", 8);
  auto res =
      b.post("/test/loopback/phones/phone1/screen-stream",
             {{"data_base64", "AAAAAWdCwB/ZAFAFuwEQAAADABAAAAMDwPGDJIAAAAABaM48gAAAAWWIhAAh"}});
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.json()["viewers"], 1);
  // A viewer gets three messages in a fixed order: the picture size as JSON text, then the
  // parameter sets, then the key frame, both binary. The backend takes the 1280x720 from the
  // stream itself, as the request does not state it.
  auto meta = stream->read();
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(stream->ws.got_text());
  EXPECT_EQ(json::parse(*meta), (json{{"type", "meta"}, {"width", 1280}, {"height", 720}}));
  auto frame = stream->read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(stream->ws.got_binary());
  EXPECT_EQ(*frame, params);
  frame = stream->read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, key);
  // The page did not ask for this stream; its arrival from the phone is enough to change the
  // state.
  EXPECT_EQ(b.get("/screen/state").json(), (json{{"streaming", true},
                                                 {"device_id", "phone1"},
                                                 {"device_name", "Pixel"},
                                                 {"error", nullptr}}));

  auto control = b.websocket("/screen/control");
  ASSERT_TRUE(control->open);
  // The mode is set before the first write so that the JSON goes out as text frames.
  control->ws.text(true);
  control->ws.write(boost::asio::buffer(
      std::string(R"({"type":"remote_touch","payload":{"x":0.25,"y":0.5,"action":"down"}})")));
  control->ws.write(
      boost::asio::buffer(std::string(R"({"type":"remote_key","payload":{"key":"Enter"}})")));
  json want_touch{{"type", "kdeconnect.halcyra.screen.input"},
                  {"body", {{"action", "down"}, {"x", 0.25}, {"y", 0.5}}}};
  json want_key{{"type", "kdeconnect.halcyra.screen.input"}, {"body", {{"key", "Enter"}}}};
  // The control socket has no answer: poll what the phone got, in order.
  json got;
  // Screen requests the backend sends on its own are left out, so that input alone is counted and
  // compared. Before the first poll the list is null, which loops zero times and gives an empty
  // array.
  auto input = [&] {
    json only = json::array();
    for (const auto& p : got)
      if (p["type"] != "kdeconnect.halcyra.screen.request") only.push_back(p);
    return only;
  };
  // Waits up to 100 times 20 ms, about 2 seconds, and stops early once both inputs are there.
  for (int i = 0; i < 100 && input().size() < 2; ++i) {
    usleep(20000);
    got = sent(b, "phone1");
  }
  // Comparing the whole array checks the order as well and fails on a third input.
  EXPECT_EQ(input(), json::array({want_touch, want_key}));

  res = b.post("/screen/stop");
  EXPECT_EQ(res.json()["streaming"], false);
  // Stopping has to reach the phone too, or it would go on sending its screen.
  EXPECT_EQ(last_sent(b, "phone1"),
            (json{{"type", "kdeconnect.halcyra.screen.request"}, {"body", {{"stop", true}}}}));
  // With a wrong token the handshake itself fails, so no socket opens that would then have to be
  // closed.
  EXPECT_FALSE(b.websocket("/screen/ws-stream", std::string("wrong-token"))->open);
}

}  // namespace
}  // namespace halcyra::test
