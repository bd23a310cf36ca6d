#include "media_model.h"

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

class MediaModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void mpris(nlohmann::json body) { model.on_packet("phone1", "kdeconnect.mpris", body); }
  RecordingPhonePort port;
  MediaModel model{port};
};

TEST_F(MediaModelTest, SnapshotHasThePcAndPhonesWithPlayers) {
  auto s = model.state().body;
  EXPECT_EQ(s["pc"], (nlohmann::json{{"is_playing", false},
                                     {"volume", 1.0},
                                     {"muted", false},
                                     {"title", ""},
                                     {"artist", ""},
                                     {"app_name", ""}}));
  EXPECT_EQ(s["remote"], nlohmann::json::object());

  mpris({{"playerList", {"Spotify", "VLC"}}});
  ASSERT_EQ(port.sent.size(), 2u);  // asks each new player for what it plays
  EXPECT_EQ(port.sent[0].body,
            (nlohmann::json{
                {"player", "Spotify"}, {"requestNowPlaying", true}, {"requestVolume", true}}));
  mpris({{"player", "VLC"},
         {"isPlaying", true},
         {"title", "Song"},
         {"artist", "Band"},
         {"volume", 40}});
  auto phone = model.state().body["remote"]["phone1"];
  EXPECT_EQ(phone, (nlohmann::json{{"is_playing", true},
                                   {"volume", 0.4},
                                   {"muted", false},
                                   {"title", "Song"},
                                   {"artist", "Band"},
                                   {"app_name", "VLC"}}));
}

struct PcCase {
  std::string command;
  nlohmann::json body;
  int status;
  std::string field;
  nlohmann::json value;
};
class PcMediaTest : public MediaModelTest, public testing::WithParamInterface<PcCase> {};
TEST_P(PcMediaTest, CommandsChangeThePcState) {
  Answer a = model.pc_command(GetParam().command, GetParam().body);
  EXPECT_EQ(a.status, GetParam().status) << a.body;
  if (a.succeeded()) {
    EXPECT_EQ(model.state().body["pc"][GetParam().field], GetParam().value);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PcMediaTest,
    testing::Values(PcCase{"play", nlohmann::json::object(), 200, "is_playing", true},
                    PcCase{"volume", {{"volume", 0.25}}, 200, "volume", 0.25},
                    PcCase{"mute", {{"muted", true}}, 200, "muted", true},
                    PcCase{"volume", {{"volume", 1.5}}, 400, "", nullptr},
                    PcCase{"volume", {{"volume", "loud"}}, 400, "", nullptr},
                    PcCase{"mute", {{"muted", 1}}, 400, "", nullptr},
                    PcCase{"rewind", nlohmann::json::object(), 404, "", nullptr}));

TEST_F(MediaModelTest, PhoneCommandsGoToTheCurrentPlayer) {
  mpris({{"player", "VLC"}, {"isPlaying", true}, {"volume", 60}});
  port.sent.clear();
  ASSERT_EQ(model.phone_command("phone1", "pause", nlohmann::json::object()).status, 200);
  ASSERT_EQ(model.phone_command("phone1", "volume", {{"volume", 0.3}}).status, 200);
  ASSERT_EQ(model.phone_command("phone1", "mute", {{"muted", true}}).status, 200);
  EXPECT_EQ(model.state().body["remote"]["phone1"]["muted"], true);
  ASSERT_EQ(model.phone_command("phone1", "mute", {{"muted", false}}).status, 200);
  ASSERT_EQ(port.sent.size(), 4u);
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"player", "VLC"}, {"action", "Pause"}}));
  EXPECT_EQ(port.sent[1].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 30}}));
  EXPECT_EQ(port.sent[2].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 0}}));
  EXPECT_EQ(port.sent[3].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 30}}));
}

struct PhoneCase {
  std::string device;
  int status;
  const char* detail;
};
class PhoneMediaErrorTest : public MediaModelTest, public testing::WithParamInterface<PhoneCase> {};
TEST_P(PhoneMediaErrorTest, Refuses) {
  Answer a = model.phone_command(GetParam().device, "play", nlohmann::json::object());
  EXPECT_EQ(a.status, GetParam().status);
  EXPECT_EQ(a.body["detail"], GetParam().detail);
}
INSTANTIATE_TEST_SUITE_P(Cases, PhoneMediaErrorTest,
                         testing::Values(PhoneCase{"phone1", 409, "Pixel reports no media player."},
                                         PhoneCase{"phone2", 409, "Old Phone is not connected."},
                                         PhoneCase{"phone3", 409,
                                                   "Stock Phone does not support media control."},
                                         PhoneCase{"x", 404, "Unknown device: x"}));

}  // namespace
}  // namespace halcyra::features
