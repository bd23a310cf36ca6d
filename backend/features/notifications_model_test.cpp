/*
 * Tests the notifications model from outside: packets go in through on_packet, and the checks read
 * list(), the returned Change, the answers and the packets recorded by a test port. Each test
 * starts with a new port and model, so nothing carries over between tests. Parameterized suites
 * cover refused replies, the ticker fallback and the cleaning and cutting of texts. The last test
 * floods the model to check its limits on count and size.
 */
#include "notifications_model.h"

#include <fstream>

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

// A fixed arrival time, 2026-12-15T11:41:04.492Z, keeps the results independent of the clock.
const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

// The port is declared before the model because the model keeps a reference to it and members are
// built in order. Among the standard phones, phone1 can be reached and phone2 is offline; many
// tests rest on that difference.
class NotificationsModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  // Drops the returned Change; tests that look at it call on_packet themselves.
  void post(const std::string& device, nlohmann::json body) {
    model.on_packet(device, "kdeconnect.notification", body, kNow);
  }
  RecordingPhonePort port;
  NotificationsModel model{port};
};

TEST_F(NotificationsModelTest, ListsNewestFirstWithThePagesFields) {
  // The times are sent as strings, so this also checks that numbers are read from text: "1000" is
  // one second after the epoch.
  post("phone1", {{"id", "0|chat|1"},
                  {"appName", "Chat"},
                  {"title", "Ann"},
                  {"text", "hi"},
                  {"time", "1000"},
                  {"requestReplyId", "r-1"},
                  {"isClearable", true}});
  post("phone1", {{"id", "0|mail|2"}, {"appName", "Mail"}, {"time", "2000"}});
  auto list = body_of(model.list());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["app_name"], "Mail");
  // The second notification has neither title nor text nor ticker, and is listed with an empty
  // title all the same.
  EXPECT_EQ(list[0]["title"], "");
  EXPECT_EQ(list[0]["can_reply"], false);
  // Comparing the whole object also catches a member that is added or lost. The icon is null
  // because no icon check was set.
  EXPECT_EQ(list[1], (nlohmann::json{{"notification_id", "phone1:0|chat|1"},
                                     {"device_id", "phone1"},
                                     {"app_name", "Chat"},
                                     {"title", "Ann"},
                                     {"text", "hi"},
                                     {"posted_at", "1970-01-01T00:00:01.000Z"},
                                     {"can_reply", true},
                                     {"icon", nullptr},
                                     {"actions", nlohmann::json::array()}}));
}

// Titles go back to the phone as they came: only those that show as they are become buttons.
TEST_F(NotificationsModelTest, ButtonsAreTheActionsThatShowAsTheyArePressedByTitle) {
  // The repeated title, the number, the empty title, the two with characters that do not show and
  // the one of 65 characters are left out. "Mark as read", "Mute" and "3" to "8" then make the
  // eight that are allowed, so "9" no longer fits.
  post("phone1", {{"id", "n"},
                  {"actions",
                   {"Mark as read", "Mark as read", 7, "", "bell\a", "\u202Eevil",
                    std::string(65, 'x'), "Mute", "3", "4", "5", "6", "7", "8", "9"}}});
  auto listed = body_of(model.list())[0];
  EXPECT_EQ(listed["actions"],
            (nlohmann::json{"Mark as read", "Mute", "3", "4", "5", "6", "7", "8"}));
  ASSERT_EQ(outcome(model.action({{"notification_id", "phone1:n"}, {"action", "Mute"}})), "ok");
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.notification.action");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"key", "n"}, {"action", "Mute"}}));
  // "9" was on the phone's notification but not among the kept buttons, so it cannot be pressed.
  EXPECT_EQ(outcome(model.action({{"notification_id", "phone1:n"}, {"action", "9"}})), "not_found");
  EXPECT_EQ(outcome(model.action({{"notification_id", "phone1:x"}, {"action", "Mute"}})),
            "not_found");
}

TEST_F(NotificationsModelTest, TheStockAppsNotificationIsListedWithItsButtonsAndIcon) {
  // HALCYRA_PHONE_FIXTURES is the directory of recorded packets and has to be defined by the
  // build.
  std::ifstream in(std::string(HALCYRA_PHONE_FIXTURES) + "/notification_with_actions.json");
  auto packet = nlohmann::json::parse(in);
  auto change = model.on_packet("phone1", packet["type"], packet["body"], kNow);
  EXPECT_EQ(change.icon, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_FALSE(change.silent);
  // Set after the packet arrived: the list asks the check when it is read, so the icon shows
  // without a second packet.
  model.set_icon_check([](const std::string&) { return true; });
  auto listed = body_of(model.list())[0];
  EXPECT_EQ(listed["title"], "Ann Lee");
  EXPECT_EQ(listed["text"], "Are you coming?");
  EXPECT_EQ(listed["can_reply"], true);
  EXPECT_EQ(listed["posted_at"], "2026-12-15T11:41:04.492Z");
  EXPECT_EQ(listed["actions"], (nlohmann::json{"Mark as read", "Mute"}));
  EXPECT_EQ(listed["icon"], "9e107d9d372bb6826bd81d3542a419d6");
}

TEST_F(NotificationsModelTest, IconsAreNamedByTheirMd5AndListedOnlyWhenKept) {
  struct Case {
    nlohmann::json hash;
    std::optional<std::string> name;
  } cases[] = {
      {"0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcde", std::nullopt},
      {"../../0123456789abcdef0123456789a", std::nullopt},
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {42, std::nullopt},
  };
  // Of the five hashes only the first is a name, and it comes back in lower case. The others have
  // 31 characters, path characters and 33 in all, a "g" among 32, and a number in place of a
  // string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash.dump());
    EXPECT_EQ(NotificationsModel::icon_name_in({{"payloadHash", c.hash}}), c.name);
  }
  const std::string name(32, 'a');
  auto change = model.on_packet("phone1", "kdeconnect.notification",
                                {{"id", "n"}, {"payloadHash", name}, {"silent", true}}, kNow);
  EXPECT_EQ(change.kind, NotificationsModel::Change::Kind::posted);
  EXPECT_EQ(change.icon, name);
  EXPECT_TRUE(change.silent);
  // Without a check the icon stays null, although the Change already names it.
  EXPECT_TRUE(body_of(model.list())[0]["icon"].is_null());
  model.set_icon_check([&](const std::string& n) { return n == name; });
  EXPECT_EQ(body_of(model.list())[0]["icon"], name);
  // The cancel carries only the id, which is enough to find the entry and to report its full key.
  change =
      model.on_packet("phone1", "kdeconnect.notification", {{"id", "n"}, {"isCancel", true}}, kNow);
  EXPECT_EQ(change.kind, NotificationsModel::Change::Kind::removed);
  EXPECT_EQ(change.notification_id, "phone1:n");
}

// Both posts carry the same time of arrival, so the new title can only come from replacing the
// entry, not from its order in the list.
TEST_F(NotificationsModelTest, UpdatesReplaceAndCancelsRemove) {
  post("phone1", {{"id", "n"}, {"title", "old"}});
  post("phone1", {{"id", "n"}, {"title", "new"}});
  EXPECT_EQ(body_of(model.list()).size(), 1u);
  EXPECT_EQ(body_of(model.list())[0]["title"], "new");
  post("phone1", {{"id", "n"}, {"isCancel", true}});
  EXPECT_TRUE(body_of(model.list()).empty());
}

TEST_F(NotificationsModelTest, DismissTellsThePhoneAndForgetsTheEntry) {
  // Without "isClearable" the entry counts as clearable, which is why the phone is told.
  post("phone1", {{"id", "n1"}});
  ASSERT_EQ(outcome(model.dismiss({{"notification_id", "phone1:n1"}})), "ok");
  EXPECT_TRUE(body_of(model.list()).empty());
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.notification.request");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"cancel", "n1"}}));
  // The entry went with the first call, so the second finds nothing.
  EXPECT_EQ(outcome(model.dismiss({{"notification_id", "phone1:n1"}})), "not_found");
}

// No packet goes to the offline phone, yet the entry leaves the list and the answer is ok.
TEST_F(NotificationsModelTest, DismissOfAnOfflinePhonesEntryWorksLocally) {
  post("phone2", {{"id", "n1"}});
  EXPECT_EQ(outcome(model.dismiss({{"notification_id", "phone2:n1"}})), "ok");
  EXPECT_TRUE(port.sent.empty());
}

TEST_F(NotificationsModelTest, ReplySendsTheReplyIdAndText) {
  post("phone1", {{"id", "n1"}, {"requestReplyId", "uuid-1"}});
  ASSERT_EQ(outcome(model.reply({{"notification_id", "phone1:n1"}, {"text", "ok"}})), "ok");
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.notification.reply");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"requestReplyId", "uuid-1"}, {"message", "ok"}}));
  // Replying does not dismiss: the notification stays until the phone cancels it or the page
  // dismisses it.
  EXPECT_EQ(body_of(model.list()).size(), 1u);
}

// The detail is compared word for word, so a changed message in the model needs a change here too.
struct ReplyCase {
  nlohmann::json body;
  const char* outcome;
  const char* detail;
};
class ReplyErrorTest : public NotificationsModelTest,
                       public testing::WithParamInterface<ReplyCase> {};
// Both entries are posted for every case: one that takes no replies on a reachable phone, and one
// that does on an offline phone. Nothing may be sent in any case.
TEST_P(ReplyErrorTest, Refuses) {
  post("phone1", {{"id", "plain"}});
  post("phone2", {{"id", "r"}, {"requestReplyId", "u"}});
  Answer a = model.reply(GetParam().body);
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
  EXPECT_TRUE(port.sent.empty());
}
// The cases follow the order of the checks in reply(). The empty text is sent to an entry that
// takes no replies either, and bad_input shows that the fields are judged first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyErrorTest,
    testing::Values(ReplyCase{{{"text", "x"}}, "bad_input", "Missing field 'notification_id'."},
                    ReplyCase{{{"notification_id", "phone1:plain"}, {"text", ""}},
                              "bad_input",
                              "Field 'text' must not be empty."},
                    ReplyCase{{{"notification_id", "phone1:zzz"}, {"text", "x"}},
                              "not_found",
                              "Unknown notification: phone1:zzz"},
                    ReplyCase{{{"notification_id", "phone1:plain"}, {"text", "x"}},
                              "conflict",
                              "This notification does not accept replies."},
                    ReplyCase{{{"notification_id", "phone2:r"}, {"text", "x"}},
                              "conflict",
                              "Old Phone is not connected."}));

TEST_F(NotificationsModelTest, ClearDismissesTheClearableOnesAndKeepsOngoingOnes) {
  post("phone1", {{"id", "a"}});
  // "false" as a string must count as false, or the entry would be cleared with the other.
  post("phone1", {{"id", "b"}, {"isClearable", "false"}});
  EXPECT_EQ(body_of(model.clear())["cleared"], 1);
  auto list = body_of(model.list());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["notification_id"], "phone1:b");
  // One packet only: the phone is not asked to cancel the ongoing notification.
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].body["cancel"], "a");
}

// The body leaves out the id, which the test adds.
struct TickerCase {
  nlohmann::json body;
  std::string title, text;
};
class NotificationTickerTest : public NotificationsModelTest,
                               public testing::WithParamInterface<TickerCase> {};

TEST_P(NotificationTickerTest, TitleAndTextFallBackOnTheTicker) {
  nlohmann::json body = GetParam().body;
  body["id"] = "t";
  post("phone1", body);
  auto list = body_of(model.list());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], GetParam().title);
  EXPECT_EQ(list[0]["text"], GetParam().text);
}

// The first case has two ": " and must divide at the first; the second has none and becomes all
// title. With a title or a text of its own, the ticker is ignored and the missing half stays
// empty. The last has nothing to show and is listed all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationTickerTest,
    testing::Values(TickerCase{{{"ticker", "Ann: see you: at 5"}}, "Ann", "see you: at 5"},
                    TickerCase{{{"ticker", "Update available"}}, "Update available", ""},
                    TickerCase{{{"title", "T"}, {"ticker", "X: y"}}, "T", ""},
                    TickerCase{{{"text", "body"}, {"ticker", "X: y"}}, "", "body"},
                    TickerCase{nlohmann::json::object(), "", ""}));

// What a phone sends is kept as it shows, and no longer than a notification shows: cut between
// characters (never inside one) with "…".
struct ShownCase {
  const char* name;
  nlohmann::json body;  // with "id": "s"
  const char* field;    // in the page's list
  std::string shown;
};
// Each case sends one member and looks at one field of the list, which need not have the same
// name: "appName" is read back as "app_name", and a ticker as "text".
class NotificationShownTest : public NotificationsModelTest,
                              public testing::WithParamInterface<ShownCase> {};

TEST_P(NotificationShownTest, KeepsTextsAsTheyShow) {
  nlohmann::json body = GetParam().body;
  body["id"] = "s";
  post("phone1", body);
  auto list = body_of(model.list());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0][GetParam().field], GetParam().shown);
}

// Repeats whole strings, so characters of several bytes can be counted as characters.
std::string times(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The "…" comes on top of the limit: "a" and 255 more make 256 characters, and "ab" and 4094 more
// make 4096. A text of exactly 4096 gets none. Titles turn each line break into one space, "\r\n"
// included, while texts keep theirs as "\n". A colour sequence goes as a whole, not just its
// escape character, and a broken byte becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationShownTest,
    testing::Values(
        // 1 + 2 bytes per character: a cut by bytes would split one.
        ShownCase{"long_title",
                  {{"title", "a" + times(3000, "\u00E9")}},
                  "title",
                  "a" + times(255, "\u00E9") + "\u2026"},
        ShownCase{"long_app_name",
                  {{"appName", times(1000, "\u20AC")}},
                  "app_name",
                  times(256, "\u20AC") + "\u2026"},
        ShownCase{"long_text",
                  {{"text", "ab" + times(300000, "\U0001F600")}},
                  "text",
                  "ab" + times(4094, "\U0001F600") + "\u2026"},
        ShownCase{"text_at_the_limit", {{"text", times(4096, "x")}}, "text", times(4096, "x")},
        ShownCase{"long_ticker",
                  {{"ticker", times(300, "t") + ": " + times(5000, "x")}},
                  "text",
                  times(4096, "x") + "\u2026"},
        ShownCase{"title_on_one_line",
                  {{"title", "Ann\r\nsays\u2028hi\tthere"}},
                  "title",
                  "Ann says hi there"},
        ShownCase{
            "text_keeps_its_lines", {{"text", "one\r\ntwo\u2029three"}}, "text", "one\ntwo\nthree"},
        ShownCase{"controls_and_direction",
                  {{"title", "\x1B[31mbidi-\u202Egpj.exe\a\uFEFF"}},
                  "title",
                  "bidi-gpj.exe"},
        ShownCase{"invalid_utf8", {{"text", "ok\xC3"}}, "text", "ok\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationsModelTest, IdsTooLongToSendBackAreRefused) {
  // One byte over the limit drops the whole notification, because an id cannot be cut and still be
  // known to the phone.
  post("phone1", {{"id", std::string(NotificationsModel::kMaxIdBytes + 1, 'i')}});
  EXPECT_TRUE(body_of(model.list()).empty());
  post("phone1",
       {{"id", "r"}, {"requestReplyId", std::string(NotificationsModel::kMaxIdBytes + 1, 'r')}});
  // Exactly at the limit both ids are kept, so this notification is listed and can be answered.
  post("phone1", {{"id", std::string(NotificationsModel::kMaxIdBytes, 'i')},
                  {"requestReplyId", std::string(NotificationsModel::kMaxIdBytes, 'r')}});
  auto list = body_of(model.list());
  ASSERT_EQ(list.size(), 2u);
  for (const auto& n : list) {
    SCOPED_TRACE(n["notification_id"].get<std::string>().substr(0, 12));
    // Only "r", whose reply id was too long, has lost its reply.
    EXPECT_EQ(n["can_reply"], n["notification_id"] != "phone1:r");
  }
}

// A flood from one phone: its oldest go, within a count and a size per phone, and another
// phone's notifications stay.
TEST_F(NotificationsModelTest, KeepsLittlePerPhoneAndInAll) {
  // Time 1 makes this the oldest entry of all, so it would be the first to go if a flood from
  // phone1 reached the shared limits.
  post("phone3", {{"id", "other"}, {"time", 1}, {"title", "kept"}});
  struct Flood {
    const char* name;
    std::size_t count;
    std::string text;
  };
  // Rising times make the last one posted the newest, which must survive.
  std::int64_t time = 1000;
  for (const Flood& f :
       {Flood{"many small", 1000, "x"},
        Flood{"many large", 300, times(NotificationsModel::kMaxTextChars, "\U0001F600")}}) {
    SCOPED_TRACE(f.name);
    for (std::size_t i = 0; i < f.count; ++i)
      post("phone1",
           {{"id", std::string(f.name) + std::to_string(i)}, {"time", time++}, {"text", f.text}});
    auto list = body_of(model.list());
    std::size_t mine = 0;
    for (const auto& n : list) mine += n["device_id"] == "phone1";
    EXPECT_LE(mine, NotificationsModel::kLimitPerDevice);
    // The model counts what its entries hold, not the JSON made from them; the extra 64 KiB leaves
    // room for member names and punctuation.
    EXPECT_LE(list.dump().size(), NotificationsModel::kMaxBytesPerDevice + 64 * 1024);
    // The newest is there, the other phone's too.
    EXPECT_EQ(list[0]["notification_id"],
              "phone1:" + std::string(f.name) + std::to_string(f.count - 1));
    EXPECT_EQ(list.back()["notification_id"], "phone3:other");
  }
  // Many phones: the oldest of all go.
  const std::string large = times(NotificationsModel::kMaxTextChars, "\u20AC");
  // Each text takes 4096 * 3 bytes = 12 KiB, so the 20 of one phone stay below its 256 KiB. Ten
  // phones together come to about 2.4 MB, and the shared limit of 1 MiB has to act.
  for (int d = 0; d < 10; ++d)
    for (int i = 0; i < 20; ++i)
      post("many" + std::to_string(d),
           {{"id", std::to_string(i)}, {"time", time++}, {"text", large}});
  auto all = body_of(model.list());
  EXPECT_LE(all.size(), NotificationsModel::kLimit);
  EXPECT_LE(all.dump().size(), NotificationsModel::kMaxBytes + 64 * 1024);
  // The last phone posted last, so its final notification is the newest and stands first.
  EXPECT_EQ(all[0]["notification_id"], "many9:19");
}

}  // namespace
}  // namespace halcyra::features
