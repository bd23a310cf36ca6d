#include "call_model.h"

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

class CallModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void event(const std::string& device, nlohmann::json body) {
    model.on_packet(device, "kdeconnect.telephony", body, kNow);
  }
  RecordingPhonePort port;
  CallModel model{port};
};

TEST_F(CallModelTest, IdleWithoutCalls) {
  EXPECT_EQ(model.state().body, (nlohmann::json{{"state", "idle"},
                                                {"device_id", nullptr},
                                                {"contact_name", nullptr},
                                                {"number", nullptr}}));
}

TEST_F(CallModelTest, FollowsThePhonesEvents) {
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1555"}, {"contactName", "Ann"}});
  EXPECT_EQ(model.state().body, (nlohmann::json{{"state", "ringing"},
                                                {"device_id", "phone1"},
                                                {"contact_name", "Ann"},
                                                {"number", "+1555"}}));
  event("phone1", {{"event", "talking"}, {"phoneNumber", "+1555"}});
  EXPECT_EQ(model.state().body["state"], "talking");
  EXPECT_EQ(model.state().body["contact_name"], "Ann");
  event("phone1", {{"event", "talking"}, {"isCancel", "true"}});
  EXPECT_EQ(model.state().body["state"], "idle");
  event("phone1", {{"event", "missedCall"}, {"phoneNumber", "+1555"}});
  EXPECT_EQ(model.state().body["state"], "idle");
}

TEST_F(CallModelTest, AnswerSendsTheControlPacketAndShowsTheCallAsTalking) {
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1555"}});
  Answer a = model.control({{"action", "answer"}, {"device_id", "phone1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, CallModel::kControlPacket);
  EXPECT_EQ(port.sent[0].body["action"], "answer");
  EXPECT_EQ(model.state().body["state"], "talking");
  ASSERT_EQ(model.control({{"action", "end"}, {"device_id", nullptr}}).status, 200);
  EXPECT_EQ(model.state().body["state"], "idle");
}

struct ControlCase {
  nlohmann::json body;
  int status;
  const char* detail;
};
class CallControlErrorTest : public CallModelTest,
                             public testing::WithParamInterface<ControlCase> {};
TEST_P(CallControlErrorTest, Refuses) {
  event("phone3", {{"event", "ringing"}, {"phoneNumber", "+1"}});
  Answer a = model.control(GetParam().body);
  EXPECT_EQ(a.status, GetParam().status);
  EXPECT_EQ(a.body["detail"], GetParam().detail);
  EXPECT_TRUE(port.sent.empty());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, CallControlErrorTest,
    testing::Values(
        ControlCase{{{"device_id", "phone1"}}, 400, "Missing field 'action'."},
        ControlCase{{{"action", "hold"}, {"device_id", "phone1"}},
                    400,
                    "Field 'action' must be \"answer\", \"decline\" or \"end\"."},
        ControlCase{
            {{"action", "end"}, {"device_id", "phone1"}}, 409, "There is no call on Pixel."},
        ControlCase{
            {{"action", "end"}, {"device_id", "phone2"}}, 409, "Old Phone is not connected."},
        ControlCase{{{"action", "decline"}, {"device_id", "phone3"}},
                    409,
                    "Stock Phone does not support call control from the PC."},
        ControlCase{{{"action", "end"}, {"device_id", "nope"}}, 404, "Unknown device: nope"}));

TEST_F(CallModelTest, AnsweringACallInProgressIsAConflict) {
  event("phone1", {{"event", "talking"}});
  EXPECT_EQ(model.control({{"action", "answer"}, {"device_id", "phone1"}}).body["detail"],
            "The call on Pixel is not ringing.");
}

TEST_F(CallModelTest, RingingPhoneWinsOverACallInProgress) {
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1"}});
  event("phone3", {{"event", "talking"}, {"phoneNumber", "+2"}});
  EXPECT_EQ(model.state().body["device_id"], "phone1");
}

}  // namespace
}  // namespace halcyra::features
