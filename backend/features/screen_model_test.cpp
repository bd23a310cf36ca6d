#include "screen_model.h"

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

const std::string kSps("\x00\x00\x00\x01\x67\x42\xE0\x1F\x00\x00\x00\x01\x68\xCE", 14);
const std::string kKey("\x00\x00\x01\x65\x88\x84", 6);
const std::string kDelta("\x00\x00\x01\x41\x9A\x02", 6);

struct Received {
  std::string data;
  bool binary;
};

class ScreenModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void share() {
    model.on_packet("phone1", ScreenModel::kStatePacket,
                    {{"streaming", true}, {"width", 1080}, {"height", 2400}});
  }
  std::uint64_t viewer(std::vector<Received>& into) {
    return model.subscribe([&into](std::shared_ptr<const std::string> d, bool binary) {
      into.push_back({*d, binary});
    });
  }
  RecordingPhonePort port;
  ScreenModel model{port};
};

TEST(H264Scan, FindsUnitTypes) {
  H264Scan s = scan_h264(kSps + kKey);
  EXPECT_TRUE(s.param_sets);
  EXPECT_TRUE(s.key_frame);
  EXPECT_FALSE(s.delta_frame);
  EXPECT_TRUE(scan_h264(kDelta).delta_frame);
  EXPECT_FALSE(scan_h264(std::string("\x00\x00\x01", 3)).key_frame);
}

TEST_F(ScreenModelTest, StateFollowsThePhone) {
  EXPECT_EQ(body_of(model.state()), (nlohmann::json{{"streaming", false},
                                                    {"device_id", nullptr},
                                                    {"device_name", nullptr},
                                                    {"error", nullptr}}));
  share();
  EXPECT_EQ(body_of(model.state()), (nlohmann::json{{"streaming", true},
                                                    {"device_id", "phone1"},
                                                    {"device_name", "Pixel"},
                                                    {"error", nullptr}}));
}

TEST_F(ScreenModelTest, ViewersGetMetaThenFramesAndLateViewersStartAtTheKeyFrame) {
  share();
  std::vector<Received> early, late;
  viewer(early);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_FALSE(early[0].binary);
  EXPECT_EQ(nlohmann::json::parse(early[0].data),
            (nlohmann::json{{"type", "meta"}, {"width", 1080}, {"height", 2400}}));
  model.on_frame("phone1", kDelta);  // before any key frame: relayed, not kept
  model.on_frame("phone1", kSps);
  model.on_frame("phone1", kKey);
  model.on_frame("phone1", kDelta);
  EXPECT_EQ(early.size(), 5u);
  viewer(late);
  ASSERT_EQ(late.size(), 4u);
  EXPECT_EQ(late[1].data, kSps);
  EXPECT_EQ(late[2].data, kKey);
  EXPECT_EQ(late[3].data, kDelta);
}

TEST_F(ScreenModelTest, FramesFromOtherPhonesOrWhenIdleAreDropped) {
  std::vector<Received> got;
  viewer(got);
  model.on_frame("phone1", kKey);
  share();
  model.on_frame("phone3", kKey);
  EXPECT_EQ(got.size(), 1u);  // the meta message only
}

struct ControlCase {
  const char* message;
  bool accepted;
  const char* type;
  nlohmann::json body;
};
class ScreenControlTest : public ScreenModelTest,
                          public testing::WithParamInterface<ControlCase> {};
TEST_P(ScreenControlTest, InputReachesThePhone) {
  share();
  EXPECT_EQ(model.control_message(GetParam().message), GetParam().accepted);
  if (GetParam().accepted) {
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].type, GetParam().type);
    EXPECT_EQ(port.sent[0].body, GetParam().body);
  } else {
    EXPECT_TRUE(port.sent.empty());
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenControlTest,
    testing::Values(
        ControlCase{R"({"type":"remote_touch","payload":{"x":0.5,"y":1,"action":"down"}})",
                    true,
                    ScreenModel::kInputPacket,
                    {{"action", "down"}, {"x", 0.5}, {"y", 1.0}}},
        ControlCase{R"({"type":"remote_touch","payload":{"x":2,"y":-1,"action":"move"}})",
                    true,
                    ScreenModel::kInputPacket,
                    {{"action", "move"}, {"x", 1.0}, {"y", 0.0}}},
        ControlCase{R"({"type":"remote_key","payload":{"key":"Space"}})",
                    true,
                    ScreenModel::kKeyPacket,
                    {{"key", " "}}},
        ControlCase{R"({"type":"remote_key","payload":{"key":"Enter"}})",
                    true,
                    ScreenModel::kKeyPacket,
                    {{"specialKey", 12}}},
        ControlCase{R"({"type":"remote_key","payload":{"key":"é"}})",
                    true,
                    ScreenModel::kKeyPacket,
                    {{"key", "é"}}},
        ControlCase{R"({"type":"remote_key","payload":{"key":"Escape"}})", false, "", nullptr},
        ControlCase{R"({"type":"remote_touch","payload":{"x":"a","y":0,"action":"up"}})", false, "",
                    nullptr},
        ControlCase{R"({"type":"remote_touch","payload":{"x":0,"y":0,"action":"tap"}})", false, "",
                    nullptr},
        ControlCase{"not json", false, "", nullptr},
        ControlCase{R"({"type":"other","payload":{}})", false, "", nullptr}));

TEST_F(ScreenModelTest, StopTellsThePhoneAndAnswersTheIdleState) {
  share();
  Answer a = model.stop();
  EXPECT_EQ(body_of(a)["streaming"], false);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, ScreenModel::kRequestPacket);
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"stop", true}}));
  EXPECT_FALSE(model.control_message(R"({"type":"remote_key","payload":{"key":"a"}})"));
}

}  // namespace
}  // namespace halcyra::features
