#include "notifications_model.h"

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

class NotificationsModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void post(const std::string& device, nlohmann::json body) {
    model.on_packet(device, "kdeconnect.notification", body, kNow);
  }
  RecordingPhonePort port;
  NotificationsModel model{port};
};

TEST_F(NotificationsModelTest, ListsNewestFirstWithThePagesFields) {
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
  EXPECT_EQ(list[0]["title"], "");
  EXPECT_EQ(list[0]["can_reply"], false);
  EXPECT_EQ(list[1], (nlohmann::json{{"notification_id", "phone1:0|chat|1"},
                                     {"device_id", "phone1"},
                                     {"app_name", "Chat"},
                                     {"title", "Ann"},
                                     {"text", "hi"},
                                     {"posted_at", "1970-01-01T00:00:01.000Z"},
                                     {"can_reply", true}}));
}

TEST_F(NotificationsModelTest, UpdatesReplaceAndCancelsRemove) {
  post("phone1", {{"id", "n"}, {"title", "old"}});
  post("phone1", {{"id", "n"}, {"title", "new"}});
  EXPECT_EQ(body_of(model.list()).size(), 1u);
  EXPECT_EQ(body_of(model.list())[0]["title"], "new");
  post("phone1", {{"id", "n"}, {"isCancel", true}});
  EXPECT_TRUE(body_of(model.list()).empty());
}

TEST_F(NotificationsModelTest, DismissTellsThePhoneAndForgetsTheEntry) {
  post("phone1", {{"id", "n1"}});
  ASSERT_EQ(outcome(model.dismiss({{"notification_id", "phone1:n1"}})), "ok");
  EXPECT_TRUE(body_of(model.list()).empty());
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.notification.request");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"cancel", "n1"}}));
  EXPECT_EQ(outcome(model.dismiss({{"notification_id", "phone1:n1"}})), "not_found");
}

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
  EXPECT_EQ(body_of(model.list()).size(), 1u);
}

struct ReplyCase {
  nlohmann::json body;
  const char* outcome;
  const char* detail;
};
class ReplyErrorTest : public NotificationsModelTest,
                       public testing::WithParamInterface<ReplyCase> {};
TEST_P(ReplyErrorTest, Refuses) {
  post("phone1", {{"id", "plain"}});
  post("phone2", {{"id", "r"}, {"requestReplyId", "u"}});
  Answer a = model.reply(GetParam().body);
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
  EXPECT_TRUE(port.sent.empty());
}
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
  post("phone1", {{"id", "b"}, {"isClearable", "false"}});
  EXPECT_EQ(body_of(model.clear())["cleared"], 1);
  auto list = body_of(model.list());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["notification_id"], "phone1:b");
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].body["cancel"], "a");
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationTickerTest,
    testing::Values(TickerCase{{{"ticker", "Ann: see you: at 5"}}, "Ann", "see you: at 5"},
                    TickerCase{{{"ticker", "Update available"}}, "Update available", ""},
                    TickerCase{{{"title", "T"}, {"ticker", "X: y"}}, "T", ""},
                    TickerCase{{{"text", "body"}, {"ticker", "X: y"}}, "", "body"},
                    TickerCase{nlohmann::json::object(), "", ""}));

}  // namespace
}  // namespace halcyra::features
