#include "webcam_model.h"

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

class WebcamModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  RecordingPhonePort port;
  WebcamModel model{port};
};

TEST_F(WebcamModelTest, StartFlipPauseStop) {
  EXPECT_EQ(model.state().body["streaming"], false);
  Answer a = model.start("phone1", {{"resolution", "1080p"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["streaming"], true);
  EXPECT_EQ(a.body["paused"], false);
  EXPECT_EQ(a.body["device_id"], "phone1");
  EXPECT_EQ(a.body["device_name"], "Pixel");
  EXPECT_EQ(port.sent.back().body,
            (nlohmann::json{{"start", true}, {"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(model.flip().status, 200);
  EXPECT_EQ(port.sent.back().body, (nlohmann::json{{"flip", true}}));

  model.on_packet("phone1", WebcamModel::kStatePacket, {{"paused", true}});
  EXPECT_EQ(model.state().body["paused"], true);
  EXPECT_EQ(model.flip().body["detail"], "The webcam stream is paused.");

  Answer s = model.stop();
  EXPECT_EQ(s.body["streaming"], false);
  EXPECT_EQ(port.sent.back().body, (nlohmann::json{{"stop", true}}));
  EXPECT_EQ(model.flip().body["detail"], "The webcam is not streaming.");
}

struct StartCase {
  std::string device;
  nlohmann::json body;
  int status;
  const char* detail;
};
class WebcamStartErrorTest : public WebcamModelTest,
                             public testing::WithParamInterface<StartCase> {};
TEST_P(WebcamStartErrorTest, Refuses) {
  Answer a = model.start(GetParam().device, GetParam().body);
  EXPECT_EQ(a.status, GetParam().status);
  EXPECT_EQ(a.body["detail"], GetParam().detail);
  EXPECT_EQ(model.state().body["streaming"], false);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WebcamStartErrorTest,
    testing::Values(
        StartCase{"phone1",
                  {{"resolution", "4k"}},
                  400,
                  "Field 'resolution' must be \"720p\" or \"1080p\"."},
        StartCase{"phone1", nlohmann::json::object(), 400, "Missing field 'resolution'."},
        StartCase{"phone2", {{"resolution", "720p"}}, 409, "Old Phone is not connected."},
        StartCase{"phone3",
                  {{"resolution", "720p"}},
                  409,
                  "Stock Phone does not support streaming its camera."},
        StartCase{"x", {{"resolution", "720p"}}, 404, "Unknown device: x"}));

TEST_F(WebcamModelTest, DisconnectEndsTheStreamWithAnError) {
  model.start("phone1", {{"resolution", "720p"}});
  model.on_disconnected("phone1");
  auto s = model.state().body;
  EXPECT_EQ(s["streaming"], false);
  EXPECT_EQ(s["error"], "The phone disconnected.");
}

}  // namespace
}  // namespace halcyra::features
