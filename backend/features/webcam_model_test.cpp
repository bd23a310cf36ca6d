/*
 * Drives the webcam model through a recording port and checks both the JSON it answers and the
 * packets it sends. Pictures, stream ends and disconnects are fed in by direct calls, so no phone
 * or camera is needed. The pause test also swaps in a clock it moves by hand, which lets it hit
 * the limit to the millisecond without waiting.
 */
#include "webcam_model.h"

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

class WebcamModelTest : public testing::Test {
 protected:
  void SetUp() override {
    add_standard_phones(port);
    // An empty optional means the virtual camera can take pictures. Without this check set, each
    // otherwise valid start would report that no output is set up.
    model.set_output_check([] { return std::optional<std::string>(); });
  }
  RecordingPhonePort port;
  WebcamModel model{port};
};

TEST_F(WebcamModelTest, StartFlipPauseStop) {
  EXPECT_EQ(body_of(model.state())["streaming"], false);
  Answer a = model.start("phone1", {{"resolution", "1080p"}});
  ASSERT_EQ(outcome(a), "ok") << body_of(a);
  EXPECT_EQ(body_of(a)["streaming"], false) << "asked, but no picture written yet";
  EXPECT_TRUE(model.expects_stream("phone1"));
  EXPECT_FALSE(model.expects_stream("phone2"));
  model.picture_written("phone1");
  EXPECT_EQ(body_of(model.state())["streaming"], true);
  EXPECT_EQ(body_of(a)["paused"], false);
  EXPECT_EQ(body_of(a)["device_id"], "phone1");
  EXPECT_EQ(body_of(a)["device_name"], "Pixel");
  // The port keeps sent packets in order, so the last one is the start request, with 1080p turned
  // into 1920 by 1080.
  EXPECT_EQ(port.sent.back().body,
            (nlohmann::json{{"start", true}, {"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(outcome(model.flip()), "ok");
  EXPECT_EQ(port.sent.back().body, (nlohmann::json{{"flip", true}}));

  Answer s = model.stop();
  EXPECT_EQ(body_of(s)["streaming"], false);
  EXPECT_EQ(port.sent.back().body, (nlohmann::json{{"stop", true}}));
  // The stop cleared the streaming flag, so the flip is refused before the phone is even looked
  // up.
  EXPECT_EQ(body_of(model.flip())["detail"], "The webcam is not streaming.");
}

// One refused start: the phone asked, the request body, and the outcome and detail text expected
// back.
struct StartCase {
  std::string device;
  nlohmann::json body;
  const char* outcome;
  const char* detail;
};
class WebcamStartErrorTest : public WebcamModelTest,
                             public testing::WithParamInterface<StartCase> {};
// Beyond the refusal itself, the state must stay not streaming.
TEST_P(WebcamStartErrorTest, Refuses) {
  Answer a = model.start(GetParam().device, GetParam().body);
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
  EXPECT_EQ(body_of(model.state())["streaming"], false);
}
// The first two cases fail on the body, before the phone matters; the other three send a good
// resolution and fail on the phone: not connected, without webcam support, or unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebcamStartErrorTest,
    testing::Values(
        StartCase{"phone1",
                  {{"resolution", "4k"}},
                  "bad_input",
                  "Field 'resolution' must be \"720p\" or \"1080p\"."},
        StartCase{"phone1", nlohmann::json::object(), "bad_input", "Missing field 'resolution'."},
        StartCase{"phone2", {{"resolution", "720p"}}, "conflict", "Old Phone is not connected."},
        StartCase{"phone3",
                  {{"resolution", "720p"}},
                  "unavailable",
                  "Stock Phone does not support streaming its camera."},
        StartCase{"x", {{"resolution", "720p"}}, "not_found", "Unknown device: x"}));

TEST_F(WebcamModelTest, WithoutAVirtualCameraTheStartSaysSoAndAsksNothing) {
  model.set_output_check([] { return std::optional<std::string>("No virtual camera."); });
  Answer a = model.start("phone1", {{"resolution", "720p"}});
  ASSERT_EQ(outcome(a), "ok");
  EXPECT_EQ(body_of(a)["streaming"], false);
  EXPECT_EQ(body_of(a)["error"], "No virtual camera.");
  EXPECT_TRUE(port.sent.empty());
  // The failed check leaves no request open, so a stream from this phone would not be expected
  // either.
  EXPECT_FALSE(model.expects_stream("phone1"));
}

// Paused is what the pictures say: the phone's word alone pauses nothing, and a pause ends with
// the next picture.
TEST_F(WebcamModelTest, PausedOnlyWhileNoPictureArrives) {
  // Starting an hour past the clock's zero makes the unset picture time look long overdue. Only
  // the streaming flag then keeps a stream that has not begun from counting as paused.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  model.set_clock([&now] { return now; });
  auto paused = [&] { return body_of(model.state())["paused"]; };
  auto after = [&](int ms) { now += std::chrono::milliseconds(ms); };
  const int limit = static_cast<int>(WebcamModel::kPauseAfter.count());

  model.start("phone1", {{"resolution", "720p"}});
  after(limit * 3);
  EXPECT_EQ(paused(), false) << "a stream that has not begun is not paused";
  model.picture_written("phone1");
  model.on_packet("phone1", WebcamModel::kStatePacket, {{"paused", true}});
  // Half the limit passes, then a picture restarts the countdown. From there 1999 ms is still
  // live, and one more millisecond reaches 2000 and pauses.
  after(limit / 2);
  model.picture_written("phone1");
  EXPECT_EQ(paused(), false) << "the phone says paused, but pictures still arrive";
  after(limit - 1);
  EXPECT_EQ(paused(), false);
  after(1);
  EXPECT_EQ(paused(), true);
  EXPECT_EQ(body_of(model.state())["streaming"], true) << "the stream is still open";
  EXPECT_EQ(body_of(model.flip())["detail"], "The webcam stream is paused.");
  model.on_packet("phone1", WebcamModel::kStatePacket, {{"paused", false}});
  EXPECT_EQ(paused(), true) << "the phone says live, but no picture came";
  model.picture_written("phone1");
  EXPECT_EQ(paused(), false);
  EXPECT_EQ(outcome(model.flip()), "ok");
  // The stream is paused again by now, so the stop must clear a pause and not just a live stream.
  after(limit);
  EXPECT_EQ(body_of(model.stop())["paused"], false);
  EXPECT_EQ(paused(), false);
}

TEST_F(WebcamModelTest, TheStreamsEndIsReported) {
  model.start("phone1", {{"resolution", "720p"}});
  model.picture_written("phone1");
  model.stream_ended("phone1", "The camera stream broke off: reset");
  auto s = body_of(model.state());
  EXPECT_EQ(s["streaming"], false);
  EXPECT_EQ(s["error"], "The camera stream broke off: reset");
  // The end closed the request, so this late picture is ignored.
  model.picture_written("phone1");
  EXPECT_EQ(body_of(model.state())["streaming"], false) << "pictures after the end do not count";
}

TEST_F(WebcamModelTest, DisconnectEndsTheStreamWithAnError) {
  model.start("phone1", {{"resolution", "720p"}});
  // No picture was written yet: an open request is enough for a disconnect to be reported as an
  // error.
  model.on_disconnected("phone1");
  auto s = body_of(model.state());
  EXPECT_EQ(s["streaming"], false);
  EXPECT_EQ(s["error"], "The phone disconnected.");
}

}  // namespace
}  // namespace halcyra::features
