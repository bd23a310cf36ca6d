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
  auto list = model.list().body;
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
  EXPECT_EQ(model.list().body.size(), 1u);
  EXPECT_EQ(model.list().body[0]["title"], "new");
  post("phone1", {{"id", "n"}, {"isCancel", true}});
  EXPECT_TRUE(model.list().body.empty());
}

TEST_F(NotificationsModelTest, DismissTellsThePhoneAndForgetsTheEntry) {
  post("phone1", {{"id", "n1"}});
  ASSERT_EQ(model.dismiss({{"notification_id", "phone1:n1"}}).status, 200);
  EXPECT_TRUE(model.list().body.empty());
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.notification.request");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"cancel", "n1"}}));
  EXPECT_EQ(model.dismiss({{"notification_id", "phone1:n1"}}).status, 404);
}

TEST_F(NotificationsModelTest, DismissOfAnOfflinePhonesEntryWorksLocally) {
  post("phone2", {{"id", "n1"}});
  EXPECT_EQ(model.dismiss({{"notification_id", "phone2:n1"}}).status, 200);
  EXPECT_TRUE(port.sent.empty());
}

TEST_F(NotificationsModelTest, ReplySendsTheReplyIdAndText) {
  post("phone1", {{"id", "n1"}, {"requestReplyId", "uuid-1"}});
  ASSERT_EQ(model.reply({{"notification_id", "phone1:n1"}, {"text", "ok"}}).status, 200);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.notification.reply");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"requestReplyId", "uuid-1"}, {"message", "ok"}}));
  EXPECT_EQ(model.list().body.size(), 1u);
}

struct ReplyCase {
  nlohmann::json body;
  int status;
  const char* detail;
};
class ReplyErrorTest : public NotificationsModelTest,
                       public testing::WithParamInterface<ReplyCase> {};
TEST_P(ReplyErrorTest, Refuses) {
  post("phone1", {{"id", "plain"}});
  post("phone2", {{"id", "r"}, {"requestReplyId", "u"}});
  Answer a = model.reply(GetParam().body);
  EXPECT_EQ(a.status, GetParam().status);
  EXPECT_EQ(a.body["detail"], GetParam().detail);
  EXPECT_TRUE(port.sent.empty());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyErrorTest,
    testing::Values(ReplyCase{{{"text", "x"}}, 400, "Missing field 'notification_id'."},
                    ReplyCase{{{"notification_id", "phone1:plain"}, {"text", ""}},
                              400,
                              "Field 'text' must not be empty."},
                    ReplyCase{{{"notification_id", "phone1:zzz"}, {"text", "x"}},
                              404,
                              "Unknown notification: phone1:zzz"},
                    ReplyCase{{{"notification_id", "phone1:plain"}, {"text", "x"}},
                              409,
                              "This notification does not accept replies."},
                    ReplyCase{{{"notification_id", "phone2:r"}, {"text", "x"}},
                              409,
                              "Old Phone is not connected."}));

TEST_F(NotificationsModelTest, ClearEmptiesTheListAndCancelsClearableOnes) {
  post("phone1", {{"id", "a"}});
  post("phone1", {{"id", "b"}, {"isClearable", "false"}});
  EXPECT_EQ(model.clear().body["cleared"], 2);
  EXPECT_TRUE(model.list().body.empty());
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].body["cancel"], "a");
}

}  // namespace
}  // namespace halcyra::features
