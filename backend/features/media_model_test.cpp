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
  auto s = body_of(model.state());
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
  auto phone = body_of(model.state())["remote"]["phone1"];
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
  const char* outcome;
  std::string field;
  nlohmann::json value;
};
class PcMediaTest : public MediaModelTest, public testing::WithParamInterface<PcCase> {};
TEST_P(PcMediaTest, CommandsChangeThePcState) {
  Answer a = model.pc_command(GetParam().command, GetParam().body);
  EXPECT_EQ(outcome(a), GetParam().outcome) << body_of(a);
  if (a.ok()) {
    EXPECT_EQ(body_of(model.state())["pc"][GetParam().field], GetParam().value);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PcMediaTest,
    testing::Values(PcCase{"play", nlohmann::json::object(), "ok", "is_playing", true},
                    PcCase{"volume", {{"volume", 0.25}}, "ok", "volume", 0.25},
                    PcCase{"mute", {{"muted", true}}, "ok", "muted", true},
                    PcCase{"volume", {{"volume", 1.5}}, "bad_input", "", nullptr},
                    PcCase{"volume", {{"volume", "loud"}}, "bad_input", "", nullptr},
                    PcCase{"mute", {{"muted", 1}}, "bad_input", "", nullptr},
                    PcCase{"rewind", nlohmann::json::object(), "not_found", "", nullptr}));

TEST_F(MediaModelTest, PhoneCommandsGoToTheCurrentPlayer) {
  mpris({{"player", "VLC"}, {"isPlaying", true}, {"volume", 60}});
  port.sent.clear();
  ASSERT_EQ(outcome(model.phone_command("phone1", "pause", nlohmann::json::object())), "ok");
  ASSERT_EQ(outcome(model.phone_command("phone1", "volume", {{"volume", 0.3}})), "ok");
  ASSERT_EQ(outcome(model.phone_command("phone1", "mute", {{"muted", true}})), "ok");
  EXPECT_EQ(body_of(model.state())["remote"]["phone1"]["muted"], true);
  ASSERT_EQ(outcome(model.phone_command("phone1", "mute", {{"muted", false}})), "ok");
  ASSERT_EQ(port.sent.size(), 4u);
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"player", "VLC"}, {"action", "Pause"}}));
  EXPECT_EQ(port.sent[1].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 30}}));
  EXPECT_EQ(port.sent[2].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 0}}));
  EXPECT_EQ(port.sent[3].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 30}}));
}

struct PhoneCase {
  std::string device;
  const char* outcome;
  const char* detail;
};
class PhoneMediaErrorTest : public MediaModelTest, public testing::WithParamInterface<PhoneCase> {};
TEST_P(PhoneMediaErrorTest, Refuses) {
  Answer a = model.phone_command(GetParam().device, "play", nlohmann::json::object());
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneMediaErrorTest,
    testing::Values(PhoneCase{"phone1", "conflict", "Pixel reports no media player."},
                    PhoneCase{"phone2", "conflict", "Old Phone is not connected."},
                    PhoneCase{"phone3", "unavailable",
                              "Stock Phone does not support media control."},
                    PhoneCase{"x", "not_found", "Unknown device: x"}));

}  // namespace
}  // namespace halcyra::features
