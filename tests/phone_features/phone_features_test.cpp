// Texts, calls, notifications and phone media end to end: the real backend, halcyra-phone over
// TLS, and the page's routes. What reaches the phone is read from the simulator's events.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls `probe` until it holds; the backend hears the phone asynchronously.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return probe();
}

// Status and detail in one string, such as "404 Unknown device nosuchphone". A body that is not
// JSON does not throw here; it gives the status and a space.
std::string outcome(const HttpResult& r) {
  auto j = json::parse(r.body, nullptr, false);
  std::string detail = j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : "";
  return std::to_string(r.status) + " " + detail;
}

// Every test has a backend of its own, and the event socket is open before the first phone is
// started, since pairing is followed through it.
class PhoneFeaturesTest : public testing::Test {
 protected:
  void SetUp() override {
    events = b.websocket("/ui/events");
    ASSERT_TRUE(events->open);
  }
  void TearDown() override {
    // Printed while the backend member still exists, so that a failed test shows both sides: the
    // assertions mostly print the phone's output.
    if (HasFailure()) std::cerr << "backend output:\n" << b.output() << std::endl;
  }
  // A paired phone; `args` are the simulator's options.
  std::unique_ptr<PhoneProcess> phone(std::vector<std::string> args = {}) {
    // A failed pairing gives a null pointer, which callers assert on before they use the phone.
    auto p = std::make_unique<PhoneProcess>(std::move(args));
    if (!pair_phone(b, *events, *p)) return nullptr;
    // The backend knows the phone once its device list says connected.
    eventually([&] {
      auto devices = b.get("/pairing/devices").json();
      for (const auto& d : devices)
        if (d["id"] == p->id() && d["connected"] == true) return true;
      return false;
    });
    return p;
  }
  // Asks the backend afresh on each call and gives JSON null when the notification is not listed,
  // so one helper serves to wait for its arrival and for its removal.
  json notification(const std::string& key) {
    for (const auto& n : b.get("/notifications").json())
      if (n["notification_id"] == key) return n;
    return nullptr;
  }

  // Members are destroyed in reverse order, so the event socket closes before the backend it is
  // connected to is stopped.
  BackendProcess b{Program::product};
  std::unique_ptr<WsClient> events;
};

// ---- Notifications ----

struct NotificationCase {
  // Used as the test's name as well, so it keeps to letters, digits and underscores and is unique
  // among the cases.
  const char* name;
  json packet;    // without "id"
  json expected;  // the listed fields that matter
};

void PrintTo(const NotificationCase& c, std::ostream* os) { *os << c.name; }

class NotificationListTest : public PhoneFeaturesTest,
                             public testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationListTest, ListedAsThePhoneSentIt) {
  auto p = phone();
  ASSERT_TRUE(p);
  json packet = GetParam().packet;
  // One id serves all cases. The bars in it have to survive unchanged, as the backend's key is the
  // device id, a colon and then the phone's id as sent.
  packet["id"] = "0|app|1";
  p->run("notify " + packet.dump());
  std::string key = p->id() + ":0|app|1";
  ASSERT_TRUE(eventually([&] { return !notification(key).is_null(); })) << p->output();
  json n = notification(key);
  // Walks over the expected fields alone, so a case can leave out what it does not care about.
  for (const auto& [field, value] : GetParam().expected.items())
    EXPECT_EQ(n[field], value) << field;
  EXPECT_EQ(n["device_id"], p->id());
}

// Times are milliseconds since 1970, taken as text or as a number: "1797334864492" becomes
// 11:41:04.492 on 2026-12-15, and 1000 becomes one second past the epoch. With a ticker alone,
// "Bob: the report" is split at the colon into title and text. Hidden contents leave both empty,
// but the notification is still listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationListTest,
    testing::Values(NotificationCase{"full",
                                     {{"appName", "Chat"},
                                      {"title", "Ann"},
                                      {"text", "lunch?"},
                                      {"time", "1797334864492"},
                                      {"requestReplyId", "r-1"},
                                      {"isClearable", true}},
                                     {{"app_name", "Chat"},
                                      {"title", "Ann"},
                                      {"text", "lunch?"},
                                      {"posted_at", "2026-12-15T11:41:04.492Z"},
                                      {"can_reply", true}}},
                    NotificationCase{
                        "ticker_only",
                        {{"appName", "Mail"}, {"ticker", "Bob: the report"}, {"time", 1000}},
                        {{"title", "Bob"},
                         {"text", "the report"},
                         {"posted_at", "1970-01-01T00:00:01.000Z"},
                         {"can_reply", false}}},
                    NotificationCase{"contents_hidden",
                                     {{"appName", "Bank"}, {"isClearable", false}},
                                     {{"app_name", "Bank"}, {"title", ""}, {"text", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneFeaturesTest, NotificationsReplyDismissClearAndCancel) {
  auto p = phone();
  ASSERT_TRUE(p);
  const std::string id = p->id();
  p->run(R"(notify {"id":"a","appName":"Chat","title":"Ann","text":"hi","requestReplyId":"r-a"})");
  p->run(R"(notify {"id":"b","appName":"Mail","title":"Bob","text":"x","isClearable":true})");
  p->run(R"(notify {"id":"c","appName":"Music","title":"Song","isClearable":false})");
  p->run(R"(notify {"id":"d","appName":"News","title":"Headline"})");
  // All four have to be listed before anything is removed, or a late one could upset the counts
  // below.
  ASSERT_TRUE(eventually([&] { return b.get("/notifications").json().size() == 4u; }));

  // Removed when the phone cancels it.
  p->run("cancel-notification d");
  ASSERT_TRUE(eventually([&] { return notification(id + ":d").is_null(); }));

  auto reply =
      b.post("/notifications/reply", {{"notification_id", id + ":a"}, {"text", "on my way"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_TRUE(p->expect("^event notification-reply r-a on my way$")) << p->output();
  // "b" was sent without a requestReplyId, and that is what makes it refuse a reply.
  EXPECT_EQ(
      outcome(b.post("/notifications/reply", {{"notification_id", id + ":b"}, {"text", "x"}})),
      "409 This notification does not accept replies.");

  ASSERT_EQ(b.post("/notifications/dismiss", {{"notification_id", id + ":a"}}).status, 200u);
  EXPECT_TRUE(p->expect("^event notification-dismissed a$")) << p->output();
  // Not polled: the backend drops a dismissed notification itself, without waiting for the phone
  // to cancel it.
  EXPECT_TRUE(notification(id + ":a").is_null());

  // Clear dismisses what can be dismissed; the ongoing one stays, as on the phone.
  ASSERT_EQ(b.post("/notifications/clear").status, 200u);
  // Of the four, "d" was cancelled and "a" dismissed, so clearing finds "b" and "c".
  EXPECT_TRUE(p->expect("^event notification-dismissed b$")) << p->output();
  auto left = b.get("/notifications").json();
  // "c" came with isClearable false, which keeps it in the list.
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["notification_id"], id + ":c");
}

// The icon's name is the MD5 of its bytes, as the Android app makes it.
std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  // Two hex digits for each byte, with a leading zero where needed: the 16 bytes of an MD5 give 32
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, and one more for the null that EVP_EncodeBlock()
  // writes at the end. For 4 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the null, so this cuts it off: the 9 of the example become 8.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Icons come as payloads named by their MD5, attached only when a notification's icon changed;
// the buttons go back to the phone by their titles.
TEST_F(PhoneFeaturesTest, NotificationIconsAreFetchedOnceAndButtonsPressOnThePhone) {
  auto p = phone();
  ASSERT_TRUE(p);
  const std::string id = p->id();
  const std::string png_file = std::string(HALCYRA_PHONE_FIXTURES) + "/album_art.png";
  std::ifstream in(png_file, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing fixture reads as empty, and is caught here instead of as a puzzling mismatch further
  // down.
  ASSERT_FALSE(png.empty());
  const std::string name = md5_hex(png);

  p->run("notify-icon " + png_file +
         R"( {"id":"a","appName":"Chat","title":"Ann","actions":["Mark as read","Mute",7,""]})");
  EXPECT_TRUE(p->expect("^event notification-icon a fetched$")) << p->output();
  // The notification can be listed before its picture has been fetched, so the icon is waited for.
  ASSERT_TRUE(eventually([&] { return notification(id + ":a")["icon"] == name; }))
      << notification(id + ":a").dump();
  // The 7 is not a string and the last title is empty; both are left out, and the order of the
  // rest is kept.
  EXPECT_EQ(notification(id + ":a")["actions"], json::array({"Mark as read", "Mute"}));
  auto icon = b.get("/notifications/icons/" + name);
  ASSERT_EQ(icon.status, 200u) << icon.body;
  EXPECT_EQ(icon.json()["icon"], "data:image/png;base64," + base64(png));

  // Another notification with the same icon shows it at once, from what is kept.
  p->run("notify-icon " + png_file + R"( {"id":"b","appName":"Chat","title":"Bo"})");
  ASSERT_TRUE(eventually([&] { return !notification(id + ":b").is_null(); }));
  // Asked for without a wait: the icon has to be there as soon as the notification is, because its
  // bytes were kept from "a".
  EXPECT_EQ(notification(id + ":b")["icon"], name);

  // Bytes that do not match their name are not kept under it.
  const std::string fake = std::string(32, 'a');
  p->run("notify-icon " + png_file + R"( {"id":"c","title":"Eve","payloadHash":")" + fake +
         R"("})");
  EXPECT_TRUE(p->expect("^event notification-icon c fetched$")) << p->output();
  // The phone has reported the fetch as done, so a null icon here means the bytes were turned
  // down, not that they are still on their way.
  EXPECT_TRUE(notification(id + ":c")["icon"].is_null()) << notification(id + ":c").dump();
  EXPECT_EQ(b.get("/notifications/icons/" + fake).status, 404u);
  // The escapes decode to "../../db", a name that would lead out of a folder of icons; it is
  // answered like an unknown icon.
  EXPECT_EQ(b.get("/notifications/icons/..%2F..%2Fdb").status, 404u);

  auto pressed =
      b.post("/notifications/action", {{"notification_id", id + ":a"}, {"action", "Mark as read"}});
  ASSERT_EQ(pressed.status, 200u) << pressed.body;
  EXPECT_TRUE(p->expect("^event notification-action a Mark as read$")) << p->output();
  // "b" was sent without actions, so a title that is good for "a" is unknown here: buttons belong
  // to one notification.
  EXPECT_EQ(outcome(b.post("/notifications/action",
                           {{"notification_id", id + ":b"}, {"action", "Mark as read"}})),
            "404 This notification has no button \"Mark as read\".");
  EXPECT_EQ(outcome(b.post("/notifications/action", {{"notification_id", id + ":a"}})),
            "400 Missing field 'action'.");
}

// ---- SMS ----

TEST_F(PhoneFeaturesTest, SmsConversationsThreadsNamesAndSending) {
  auto p = phone();
  ASSERT_TRUE(p);
  // The phone's store before the PC asks: two threads, one from a known contact.
  p->run(R"(contact 7 +4915112345678 Ann Lee)");
  p->run(
      R"(sms-message {"_id":1,"thread_id":1,"addresses":[{"address":"+49 151 12345678"}],"body":"Are you coming?","date":1797334800000,"type":1,"read":1,"sub_id":2})");
  p->run(
      R"(sms-message {"_id":2,"thread_id":1,"addresses":[{"address":"+49 151 12345678"}],"body":"Yes, at 8","date":1797334864492,"type":2,"read":1,"sub_id":2})");
  p->run(
      R"(sms-message {"_id":3,"thread_id":2,"addresses":[{"address":"+15550100"}],"body":"Code 1234","date":1797334000000,"type":1,"read":0})");

  // Refresh asks again; what the phone answers is listed.
  ASSERT_EQ(b.post("/sms/refresh").status, 200u);
  EXPECT_TRUE(p->expect("^event packet kdeconnect.sms.request_conversations ")) << p->output();
  json convos;
  // Waits for the name as well as the count. The contact was stored as "+4915112345678" and the
  // message says "+49 151 12345678", so the two have to be matched in spite of the spaces.
  ASSERT_TRUE(eventually([&] {
    convos = b.get("/sms/conversations").json();
    return convos.size() == 2u && convos[0]["contact_name"] == "Ann Lee";
  })) << convos.dump();

  struct Row {
    const char* address;
    const char* name;
    const char* last;
    const char* direction;
    const char* date;
    bool unread;
  };
  // Newest conversation first: 1797334864492 is later than 1797334000000. Each row shows its
  // thread's last message, where type 2 is "out", type 1 is "in" and read 0 is unread. A number
  // without a contact stands in for the name.
  const Row rows[] = {
      {"+49 151 12345678", "Ann Lee", "Yes, at 8", "out", "2026-12-15T11:41:04.492Z", false},
      {"+15550100", "+15550100", "Code 1234", "in", "2026-12-15T11:26:40.000Z", true}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].address);
    EXPECT_EQ(convos[i]["address"], rows[i].address);
    EXPECT_EQ(convos[i]["contact_name"], rows[i].name);
    EXPECT_EQ(convos[i]["last_message"], rows[i].last);
    EXPECT_EQ(convos[i]["direction"], rows[i].direction);
    EXPECT_EQ(convos[i]["date"], rows[i].date);
    EXPECT_EQ(convos[i]["unread"], rows[i].unread);
  }

  // Opening the thread asks the phone for its newest page.
  const std::string thread_url = "/sms/thread?address=%2B49%20151%2012345678";
  // The answer is not looked at: this request is made for its effect on the phone, which the next
  // check waits for.
  b.get(thread_url);
  EXPECT_TRUE(p->expect(
      R"(^event packet kdeconnect.sms.request_conversation \{"numberToRequest":100,"threadID":1\})"))
      << p->output();
  json thread;
  ASSERT_TRUE(eventually([&] {
    thread = b.get(thread_url).json()["messages"];
    return thread.size() == 2u;
  })) << thread.dump();
  // Within a thread the oldest message comes first, the reverse of the list of conversations.
  EXPECT_EQ(thread[0]["body"], "Are you coming?");
  EXPECT_EQ(thread[0]["direction"], "in");
  EXPECT_EQ(thread[0]["date"], "2026-12-15T11:40:00.000Z");
  EXPECT_EQ(thread[1]["direction"], "out");

  // Sending: through the conversation's SIM, and only the phone's report stays.
  auto sent = b.post(
      "/sms/send", {{"address", "+49 151 12345678"}, {"body", "See you"}, {"device_id", p->id()}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  auto request = p->expect("^event sms-send ");
  ASSERT_TRUE(request) << p->output();
  json body = json::parse(request->substr(std::string("event sms-send ").size()));
  // The whole request is compared. Its subID of 2 comes from the sub_id of the messages in this
  // thread, as the page did not name a SIM.
  EXPECT_EQ(body, (json{{"version", 2},
                        {"addresses", {{{"address", "+49 151 12345678"}}}},
                        {"messageBody", "See you"},
                        {"subID", 2}}));
  // An id beginning with "local-" marks the backend's own entry, shown until the phone reports the
  // text. A size of exactly 3 shows that the report replaced that entry and was not added beside
  // it.
  ASSERT_TRUE(eventually([&] {
    thread = b.get(thread_url).json()["messages"];
    return thread.size() == 3u && thread[2]["id"] != nullptr &&
           thread[2]["id"].get<std::string>().rfind("local-", 0) != 0;
  })) << thread.dump();
  EXPECT_EQ(thread[2]["body"], "See you");
  EXPECT_EQ(thread[2]["direction"], "out");

  // A conversation without a known SIM is sent without one.
  ASSERT_EQ(b.post("/sms/send", {{"address", "+15550100"}, {"body", "ok"}, {"device_id", p->id()}})
                .status,
            200u);
  // The first send's line was used up by the earlier expect(), so this one can match the second
  // send alone.
  request = p->expect("^event sms-send ");
  ASSERT_TRUE(request);
  // 15 is the length of "event sms-send ", after which the JSON begins. The message from this
  // number carried no sub_id, so there is none to pass on.
  EXPECT_FALSE(json::parse(request->substr(15)).contains("subID")) << *request;
}

// The phone lists a group message's sender first: the conversation is still the phone's one
// thread, and a reply goes to all three, not to one member as a private text.
TEST_F(PhoneFeaturesTest, SmsGroupConversationIsOneThreadAndAReplyReachesEveryone) {
  auto p = phone();
  ASSERT_TRUE(p);
  const char* ann = "+49 151 12345678";
  // A private thread with a member of the group. It shows that sharing a number does not merge two
  // conversations.
  p->run(std::string(R"(sms-message {"_id":1,"thread_id":7,"addresses":[{"address":")") + ann +
         R"("}],"body":"Just us","date":1797334000000,"type":1,"read":1,"sub_id":1})");
  p->run("sms-fixture sms_group_thread");
  ASSERT_EQ(b.post("/sms/refresh").status, 200u);
  json convos;
  // Two threads on the phone have to give two conversations; more would mean that the group was
  // split up by sender.
  ASSERT_TRUE(eventually([&] {
    convos = b.get("/sms/conversations").json();
    return convos.size() == 2u;
  })) << convos.dump();
  EXPECT_EQ(convos[0]["contact_name"], "+49 151 12345678, +1 555 0102, +44 7700 900123");
  EXPECT_EQ(convos[0]["participants"].size(), 3u);
  EXPECT_EQ(convos[1]["contact_name"], ann);
  EXPECT_EQ(convos[1]["last_message"], "Just us");
  const std::string group = convos[0]["id"];
  // Sent by the conversation's id and not by an address, since an address alone could also mean
  // Ann's private thread.
  auto sent = b.post("/sms/send", {{"id", group}, {"body", "See you all"}, {"device_id", p->id()}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  auto request = p->expect("^event sms-send ");
  ASSERT_TRUE(request) << p->output();
  EXPECT_EQ(
      json::parse(request->substr(15))["addresses"],
      (json{{{"address", ann}}, {{"address", "+1 555 0102"}}, {{"address", "+44 7700 900123"}}}));
  // The phone reports the sent text in the same group thread.
  json thread;
  // The fourth message is the one sent here, and its status turns to "sent" when the phone's
  // report arrives.
  ASSERT_TRUE(eventually([&] {
    thread = b.get("/sms/thread?id=" + group).json()["messages"];
    return thread.size() == 4u && thread[3]["status"] == "sent";
  })) << thread.dump();
  // Still two: neither the reply nor its report has opened another conversation.
  EXPECT_EQ(b.get("/sms/conversations").json().size(), 2u);
}

// A picture message: its thumbnail shows at once, its full picture is fetched on request over
// the payload connection and saved in the download folder.
TEST_F(PhoneFeaturesTest, SmsPictureThumbnailAndFullPictureOnRequest) {
  auto p = phone();
  ASSERT_TRUE(p);
  const std::string picture(300000, '\x5a');
  // In the phone's own state directory, so it is removed together with the phone.
  const auto file = p->state_dir() / "full.jpg";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // simulator is told of it.
  std::ofstream(file, std::ios::binary) << picture;
  // Ties the picture's file to its part name; the simulator needs this before the full picture is
  // requested.
  p->run("sms-attachment PART_1797334900000_IMG_0042.jpg " + file.string());
  p->run("sms-fixture sms_mms_thumbnail");
  json thread;
  ASSERT_TRUE(eventually([&] {
    thread = b.get("/sms/thread?address=%2B49%20151%2012345678").json();
    return thread["messages"].size() == 1u;
  })) << thread.dump();
  auto att = thread["messages"][0]["attachments"][0];
  EXPECT_EQ(att["thumbnail"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  // Names the message and the part within it, and takes the conversation's id from the thread just
  // read.
  auto asked =
      b.post("/sms/attachment", {{"id", thread["id"]}, {"message_id", "9001"}, {"part_id", 311}});
  ASSERT_EQ(asked.status, 200u) << asked.body;
  auto received = events->next_event("file_received", 20s);
  ASSERT_TRUE(received) << b.output() << p->output();
  // The event says where the file was saved. Comparing all 300000 bytes also catches a transfer
  // that was cut short.
  std::ifstream in((*received)["path"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), picture);
  // The thread's own mark may follow the event, so it is polled separately.
  ASSERT_TRUE(eventually([&] {
    att = b.get("/sms/thread?id=" + thread["id"].get<std::string>())
              .json()["messages"][0]["attachments"][0];
    return att["state"] == "saved";
  })) << att.dump();
  EXPECT_EQ(att["saved_name"], "PART_1797334900000_IMG_0042.jpg");
}

// Asked for whole, this thread is one line of about 36 MB: more than the link takes, so the
// link would end. In pages of 100 it arrives whole and the link stays.
TEST_F(PhoneFeaturesTest, SmsLongThreadArrivesInPagesWithoutEndingTheLink) {
  auto p = phone();
  ASSERT_TRUE(p);
  // 5000 messages of 7000 characters are 35 MB of text before any JSON around them.
  p->run("sms-long-thread 77 5000 +15550199 7000");
  ASSERT_EQ(b.post("/sms/refresh").status, 200u);
  std::string id;
  ASSERT_TRUE(eventually([&] {
    auto convos = b.get("/sms/conversations").json();
    // Taken just when exactly one conversation is listed; until then the id stays empty and the
    // wait goes on.
    if (convos.size() == 1u) id = convos[0]["id"];
    return !id.empty();
  }));
  // One message per answer keeps the polling cheap, while "stored" still counts everything the
  // backend holds.
  const std::string url = "/sms/thread?limit=1&id=" + id;
  json thread = b.get(url).json();
  // The first page needs no call to /sms/older: opening the thread asks for it.
  ASSERT_TRUE(eventually([&] {
    thread = b.get(url).json();
    return thread["stored"] == 100;
  })) << thread.dump().substr(0, 400);
  // The page just stored counts as the first. 5000 messages in pages of 100 make 50, so the loop
  // should run 49 times; the limit of 60 ends it if the thread never becomes complete.
  int pages = 1;
  // Only the newest is shown (limit=1): "complete" says the backend has the whole thread.
  while (thread["complete"] != true && pages < 60) {
    auto before = thread["stored"].get<int>();
    ASSERT_EQ(b.post("/sms/older", {{"id", id}}).status, 200u);
    // Waits for one page to arrive before asking for the next. "complete" is accepted too, in case
    // the last answer brings nothing new.
    ASSERT_TRUE(eventually(
        [&] {
          thread = b.get(url).json();
          return thread["stored"].get<int>() > before || thread["complete"] == true;
        },
        30s))
        << thread.dump().substr(0, 400) << b.output();
    ++pages;
  }
  EXPECT_EQ(thread["stored"], 5000);
  EXPECT_EQ(thread["complete"], true);
  // Fewer pages would mean that some were larger than 100.
  EXPECT_GE(pages, 50);
  EXPECT_EQ(b.get("/sms/thread?limit=1&id=" + id)
                .json()["messages"][0]["body"]
                .get<std::string>()
                .substr(0, 6),
            "#5000 ");
  // Searches all the phone has printed, so a link that broke and came back would be noticed too;
  // the device list below shows just the present state.
  EXPECT_EQ(p->output().find("event disconnected"), std::string::npos) << p->output();
  auto devices = b.get("/pairing/devices").json();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["connected"], true);
}

// ---- Calls ----

struct CallCase {
  // Doubles as the name of the test, so it has to be unique and free of spaces and punctuation
  // other than underscores.
  const char* name;
  // True starts the simulator with --call-control, a phone that can be told to answer, decline and
  // end calls; false stands for the stock app.
  bool extension;
  const char* action;
  const char* state_before;  // "ringing" or "talking"
  const char* answer;        // status and detail
  const char* phone_event;   // what reaches the simulator, or "" for nothing
  const char* state_after;   // once the phone reported
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallControlTest : public PhoneFeaturesTest, public testing::WithParamInterface<CallCase> {};

TEST_P(CallControlTest, ReachesThePhoneOrSaysWhyNot) {
  const CallCase& c = GetParam();
  auto p = c.extension ? phone({"--call-control"}) : phone();
  ASSERT_TRUE(p);
  // Every case begins with a ringing call, also those about a call in progress, as a real incoming
  // call does.
  p->run("call ringing +15550100 Ann");
  ASSERT_TRUE(eventually([&] { return b.get("/call/state").json()["state"] == "ringing"; }));
  // Compares the whole object, so the null photo is part of what is promised: the field is there
  // even without a picture.
  EXPECT_EQ(b.get("/call/state").json(), (json{{"state", "ringing"},
                                               {"device_id", p->id()},
                                               {"contact_name", "Ann"},
                                               {"number", "+15550100"},
                                               {"photo", nullptr}}));
  if (std::string(c.state_before) == "talking") {
    p->run("call talking +15550100 Ann");
    ASSERT_TRUE(eventually([&] { return b.get("/call/state").json()["state"] == "talking"; }));
  }
  auto r = b.post("/call/control", {{"action", c.action}, {"device_id", p->id()}});
  auto j = json::parse(r.body, nullptr, false);
  // Unlike outcome(), this adds no space when there is no detail, so a plain success is exactly
  // "200" and can be compared in full.
  std::string got = std::to_string(r.status) +
                    (j.contains("detail") ? " " + j["detail"].get<std::string>() : std::string{});
  EXPECT_EQ(got, c.answer);
  // An empty text skips the check. For those cases the answer and the unchanged state are what is
  // tested.
  if (*c.phone_event) {
    EXPECT_TRUE(p->expect(c.phone_event)) << p->output();
  }
  // Where the state is not meant to change this holds at the first look; otherwise it waits for
  // the phone's own report.
  EXPECT_TRUE(eventually([&] { return b.get("/call/state").json()["state"] == c.state_after; }))
      << b.get("/call/state").body;
  // The call ends on the phone: idle.
  if (std::string(c.state_after) != "idle") {
    p->run("call idle");
    EXPECT_TRUE(eventually([&] { return b.get("/call/state").json()["state"] == "idle"; }));
  }
}

// With the extension each action reaches the phone and changes the state. Without it, decline can
// still mute the ringer: it answers 200, but the detail says that the call rings on, and the state
// stays "ringing". Answer and end are refused with 409 and leave the call as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallControlTest,
    testing::Values(
        CallCase{"extension_answer", true, "answer", "ringing", "200",
                 "^event call-control answer$", "talking"},
        CallCase{"extension_decline", true, "decline", "ringing", "200",
                 "^event call-control decline$", "idle"},
        CallCase{"extension_end", true, "end", "talking", "200", "^event call-control end$",
                 "idle"},
        CallCase{"stock_decline_mutes", false, "decline", "ringing",
                 "200 The ringer on Halcyra Test Phone is muted. Its KDE Connect app cannot "
                 "decline calls from the PC, so the call keeps ringing silently on the phone.",
                 "^event ringer-muted$", "ringing"},
        CallCase{"stock_answer", false, "answer", "ringing",
                 "409 The KDE Connect app on Halcyra Test Phone cannot answer calls from the PC; "
                 "use the phone.",
                 "", "ringing"},
        CallCase{"stock_end", false, "end", "talking",
                 "409 The KDE Connect app on Halcyra Test Phone cannot end calls from the PC; use "
                 "the phone.",
                 "", "talking"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Phone media ----

TEST_F(PhoneFeaturesTest, PhoneMediaStateControlsVolumeAndMute) {
  auto p = phone();
  ASSERT_TRUE(p);
  p->run(R"(player Spotify {"title":"Song","artist":"Band","isPlaying":true,"volume":60})");
  json state;
  // The state is kept under the phone's id, and may be missing or null until the first report,
  // hence the test for an object.
  ASSERT_TRUE(eventually([&] {
    state = b.get("/media/state").json()["remote"][p->id()];
    return state.is_object() && state["title"] == "Song";
  })) << b.get("/media/state").body;
  // The phone reports 60 percent and the page gets 0.6, the same scale as for the PC's own
  // players.
  EXPECT_EQ(state, (json{{"is_playing", true},
                         {"volume", 0.6},
                         {"muted", false},
                         {"title", "Song"},
                         {"artist", "Band"},
                         {"app_name", "Spotify"}}));

  const std::string base = "/media/devices/" + p->id() + "/";
  struct Step {
    const char* command;
    json body;
    const char* phone_event;
  };
  // The order counts. The phone has no mute of its own here: muting sends volume 0, and unmuting
  // sends back the 40 that the step before had set, so the backend has to remember it.
  const Step steps[] = {
      {"pause", json::object(), "^event mpris-action Spotify Pause$"},
      {"play", json::object(), "^event mpris-action Spotify Play$"},
      {"next", json::object(), "^event mpris-action Spotify Next$"},
      {"previous", json::object(), "^event mpris-action Spotify Previous$"},
      {"volume", {{"volume", 0.4}}, "^event mpris-volume Spotify 40$"},
      {"mute", {{"muted", true}}, "^event mpris-volume Spotify 0$"},
      {"mute", {{"muted", false}}, "^event mpris-volume Spotify 40$"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    auto r = b.post(base + s.command, s.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(p->expect(s.phone_event)) << p->output();
  }
  // The volume is 0.4 again and not the 0 sent for the mute, once the phone has reported back.
  ASSERT_TRUE(eventually([&] {
    state = b.get("/media/state").json()["remote"][p->id()];
    return state["volume"] == 0.4 && state["muted"] == false;
  })) << state.dump();
}

// ---- Contacts, battery and ping ----

// The simulator sends its address book as the stock app does: vCard 2.1 cards, names beyond
// ASCII QUOTED-PRINTABLE in UTF-8, and only the cards of the ids asked for.
TEST_F(PhoneFeaturesTest, ContactsAreAskedForInPagesAndTheirNamesDecoded) {
  auto p = phone();
  ASSERT_TRUE(p);
  // Enough for more than two pages of 50, with one more contact added below.
  const int kContacts = 120;
  for (int i = 0; i < kContacts; ++i)
    p->run("contact c" + std::to_string(i) + " +1555020" + std::to_string(1000 + i) + " Person " +
           std::to_string(i));
  p->run("contact zoe +34612345678 Zoë Ñúñez");
  // The address book is whole before the desktop hears of a conversation and asks for it.
  p->run("echo stored");
  // The simulator takes its commands in order, so this echo shows that every contact before it has
  // been stored.
  ASSERT_TRUE(p->expect("^echo stored$")) << p->output();
  p->run(
      R"(sms-message {"_id":1,"thread_id":1,"addresses":[{"address":"+34 612 34 56 78"}],"body":"¿Vienes?","date":1797334800000,"type":1,"read":0})");

  json convos;
  // The name has to come through its encoding unharmed, and the number has to match although the
  // message writes it with spaces.
  ASSERT_TRUE(eventually([&] {
    convos = b.get("/sms/conversations").json();
    return convos.size() == 1u && convos[0]["contact_name"] == "Zoë Ñúñez";
  })) << convos.dump()
      << "\n"
      << p->output();

  // Every id was asked for, a page at a time, each page after the phone answered the last.
  std::vector<std::size_t> pages;
  std::set<std::string> asked;
  // Runs until 121 different ids have been asked for. The set ignores repeats, so an id requested
  // twice does not end the loop early, but it does show in the page sizes.
  while (asked.size() < static_cast<std::size_t>(kContacts + 1)) {
    const std::string prefix = "event packet kdeconnect.contacts.request_vcards_by_uid ";
    auto line = p->expect("^" + prefix);
    ASSERT_TRUE(line) << "asked for " << asked.size() << " ids\n" << p->output();
    auto uids = json::parse(line->substr(prefix.size()))["uids"];
    pages.push_back(uids.size());
    for (const auto& uid : uids) asked.insert(uid.get<std::string>());
  }
  // 120 numbered contacts and Zoë make 121, which is 50 + 50 + 21.
  EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 21}));
}

TEST_F(PhoneFeaturesTest, BatteryStateIsListedAsThePhoneReportsIt) {
  auto p = phone();
  ASSERT_TRUE(p);
  struct Report {
    const char* command;
    // Held as JSON rather than int and bool, because null is one of the expected values: it stands
    // for unknown, which differs from false.
    json level, charging, low;
  };
  // The simulator's "battery" sends what the stock app does: the low-battery event once, when
  // the warning comes on at 15%, and 0 in every other report.
  const Report reports[] = {
      {"battery 80 charging", 80, true, false},
      {"battery 15", 15, false, true},
      {"battery 9", 9, false, true},  // still low, though the event said 0
      {"battery 9 charging", 9, true, false},
      {R"(send kdeconnect.battery {"currentCharge":8,"isCharging":"false","thresholdEvent":"1"})",
       8, false, true},
      {"battery 30", 30, false, false},  // the level rose: the warning is off
      {R"(send kdeconnect.battery {"currentCharge":-1,"isCharging":true,"thresholdEvent":1})",
       nullptr, nullptr, nullptr},
      // A phone that says nothing of charging or of its warning leaves both unknown.
      {R"(send kdeconnect.battery {"currentCharge":50})", 50, nullptr, nullptr},
  };
  // The reports build on each other and cannot be reordered: "battery 9" is low just because the
  // warning came on at 15 and nothing has ended it since. Charging ends it, and so does a rise to
  // 30. A level of -1 makes all three values unknown, even those the packet does state.
  for (const auto& r : reports) {
    SCOPED_TRACE(r.command);
    p->run(r.command);
    json device;
    EXPECT_TRUE(eventually([&] {
      for (const auto& d : b.get("/pairing/devices").json())
        if (d["id"] == p->id()) device = d;
      // All three are compared in one look at the same device. Neighbouring reports differ in at
      // least one of them, so the values left by the previous report cannot satisfy the wait.
      return device["battery_level"] == r.level && device["battery_charging"] == r.charging &&
             device["battery_low"] == r.low;
    })) << device.dump()
        << "\n"
        << p->output();
  }
}

TEST_F(PhoneFeaturesTest, PingReachesThePhoneAndThePhonesPingIsTaken) {
  auto p = phone();
  ASSERT_TRUE(p);
  auto r = b.post("/devices/" + p->id() + "/ping");
  ASSERT_EQ(r.status, 200u) << r.body;
  // "sent" speaks of the sending alone; that the ping arrived is shown by the simulator's event.
  EXPECT_EQ(r.json(), (json{{"status", "sent"}}));
  EXPECT_TRUE(p->expect("^event ping$")) << p->output();
  // An id that was never paired is named in the answer, and no phone hears of it.
  EXPECT_EQ(outcome(b.post("/devices/nosuchphone/ping")), "404 Unknown device nosuchphone");

  // The desktop lists pings as incoming, so the phone may send one (shown on the desktop).
  p->run(R"(send kdeconnect.ping {"message":"Where is my laptop?"})");
  p->run("echo sent");
  // Whichever line comes first decides. The echo follows the ping in the simulator's input, so a
  // refused ping would print its error ahead of the echo and be caught below.
  auto echoed = p->expect("^(echo sent|event error)");
  ASSERT_TRUE(echoed) << p->output();
  EXPECT_EQ(*echoed, "echo sent");
}

}  // namespace
}  // namespace halcyra::test
