/*
 * Tests drive a MediaModel between two doubles: a recording port that keeps what is sent to
 * phones, and a fake PC playback whose players and sound a test can change at any moment. Reports
 * go in as packets from "phone1" with an explicit time; results are read back from the state
 * snapshot, from the returned Answer and from the recorded packets or player commands. Because the
 * port keeps adding to its list, tests clear it after the setup reports and then count only what
 * the step under test sent.
 */
#include "media_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

// The PC's playback as a test sets it: players and sound, or the reasons they are missing.
class FakePcPlayback : public PcPlayback {
 public:
  // An empty list is not a missing one: `why` is written only when the optional is empty, so "no
  // players running" and "players cannot be reached" stay two separate cases for the model.
  std::optional<std::vector<PcPlayer>> players(std::string& why) const override {
    if (!player_list) why = "no bus";
    return player_list;
  }
  // Only logs "id command"; the players in player_list do not change, so a test reads the effect
  // from `commands`, not from the state.
  core::Status player_command(const std::string& id, const std::string& command) override {
    commands.push_back(id + " " + command);
    return core::Done{};
  }
  // std::to_string writes six decimals, so a volume of 0.3 is logged as "0.300000". As above, the
  // player's own volume stays as the test set it.
  core::Status set_player_volume(const std::string& id, double volume) override {
    commands.push_back(id + " volume " + std::to_string(volume));
    return core::Done{};
  }
  std::optional<PcSound> sound(std::string& why) const override {
    if (!output) why = "no sound server";
    return output;
  }
  // Unlike the player commands this changes what sound() returns next, so the new volume can be
  // read back through the model's state.
  core::Status set_volume(double volume) override {
    if (!output) return core::unavailable("no sound server");
    output->volume = volume;
    return core::Done{};
  }
  core::Status set_muted(bool muted) override {
    if (!output) return core::unavailable("no sound server");
    output->muted = muted;
    return core::Done{};
  }
  // Starts as a reachable PC with no player running; reset() turns it into one whose players
  // cannot be reached.
  std::optional<std::vector<PcPlayer>> player_list = std::vector<PcPlayer>{};
  std::optional<PcSound> output = PcSound{0.5, false};
  std::vector<std::string> commands;
};

// The "body" member is copied out before the parsed document goes away. A missing or malformed
// file makes parse throw, which fails the test that asked for it.
nlohmann::json fixture_body(const std::string& name) {
  std::ifstream in(std::string(HALCYRA_PHONE_FIXTURES) + "/" + name + ".json");
  return nlohmann::json::parse(in)["body"];
}

std::string fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(HALCYRA_PHONE_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fixed report time: tests add milliseconds to it, so expected positions are exact and do not
// depend on how fast the test runs.
const Clock::time_point kT0 = Clock::time_point(std::chrono::milliseconds(1797334864492));

// `port` is declared before `model`, which keeps a reference to it, so it is built first and
// destroyed last. `pc` is shared with the model, so changes a test makes to it later are seen on
// the next call.
class MediaModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void mpris(nlohmann::json body, Clock::time_point at = kT0) {
    model.on_packet("phone1", "kdeconnect.mpris", body, at);
  }
  // A phone without an entry gives null here, on which contains() is false too.
  nlohmann::json phone_state(Clock::time_point at) {
    return body_of(model.state(at))["remote"]["phone1"];
  }
  RecordingPhonePort port;
  std::shared_ptr<FakePcPlayback> pc = std::make_shared<FakePcPlayback>();
  MediaModel model{port, pc};
};

TEST_F(MediaModelTest, SnapshotHasThePcAndPhonesWithPlayers) {
  auto s = body_of(model.state());
  EXPECT_EQ(s["pc"], (nlohmann::json{{"is_playing", false},
                                     {"volume", 0.5},
                                     {"muted", false},
                                     {"title", ""},
                                     {"artist", ""},
                                     {"app_name", ""}}));
  EXPECT_FALSE(s.contains("pc_unavailable"));
  EXPECT_EQ(s["remote"], nlohmann::json::object());

  mpris({{"playerList", {"Spotify", "VLC"}}});
  ASSERT_EQ(port.sent.size(), 2u);  // asks each new player for what it plays
  EXPECT_EQ(port.sent[0].body,
            (nlohmann::json{
                {"player", "Spotify"}, {"requestNowPlaying", true}, {"requestVolume", true}}));
  // Volume is 0 to 100 in packets and 0 to 1 in the state, so 40 becomes 0.4. VLC is shown
  // although Spotify is listed first, since VLC is the one reported playing.
  mpris({{"player", "VLC"},
         {"isPlaying", true},
         {"title", "Song"},
         {"artist", "Band"},
         {"volume", 40}});
  auto phone = body_of(model.state())["remote"]["phone1"];
  // Compares the whole object, so it also proves that no position, length or album art keys appear
  // when the phone reported none.
  EXPECT_EQ(phone, (nlohmann::json{{"is_playing", true},
                                   {"volume", 0.4},
                                   {"muted", false},
                                   {"title", "Song"},
                                   {"artist", "Band"},
                                   {"app_name", "VLC"}}));
}

// One single-byte "t" followed by two-byte characters puts character boundaries at odd offsets: a
// cut at 256 bytes would split a character and leave invalid UTF-8.
TEST_F(MediaModelTest, KeepsBoundedTextsOfAPhone) {
  std::string title = "t";
  while (title.size() < (1u << 20)) title += "\u00E9";
  // One byte over the limit, so this report is ignored and leaves VLC as the phone's player.
  const std::string long_name(MediaModel::kMaxNameBytes + 1, 'p');
  mpris({{"player", long_name}, {"isPlaying", true}, {"title", "x"}});
  mpris({{"player", "VLC"}, {"isPlaying", true}, {"title", title}, {"artist", title}});
  auto remote = body_of(model.state())["remote"];
  ASSERT_EQ(remote.size(), 1u);
  // 1 + 2 * 255 = 511 bytes, which is 256 characters; the ellipsis comes on top of these.
  const std::string cut = title.substr(0, 1 + 2 * (MediaModel::kMaxTextChars - 1)) + "\u2026";
  EXPECT_EQ(remote["phone1"]["app_name"], "VLC");
  EXPECT_EQ(remote["phone1"]["title"], cut);
  EXPECT_EQ(remote["phone1"]["artist"], cut);
}

// `field` and `value` are looked at only when the outcome is "ok"; refused cases leave them empty.
struct PcCase {
  std::string command;
  nlohmann::json body;
  const char* outcome;
  std::string field;
  nlohmann::json value;
};
class PcMediaTest : public MediaModelTest, public testing::WithParamInterface<PcCase> {};
TEST_P(PcMediaTest, CommandsChangeThePcState) {
  PcPlayer vlc;
  vlc.id = "org.mpris.MediaPlayer2.vlc";
  vlc.name = "VLC";
  pc->player_list = std::vector<PcPlayer>{vlc};
  Answer a = model.pc_command(GetParam().command, GetParam().body);
  EXPECT_EQ(outcome(a), GetParam().outcome) << body_of(a);
  if (a.ok()) {
    EXPECT_EQ(body_of(model.state())["pc"][GetParam().field], GetParam().value);
  }
}
// "play" checks app_name, as the fake does not start playing. The refusals cover a volume above 1,
// a volume that is text, a number where a boolean is needed and an unknown command.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcMediaTest,
    testing::Values(PcCase{"play", nlohmann::json::object(), "ok", "app_name", "VLC"},
                    PcCase{"volume", {{"volume", 0.25}}, "ok", "volume", 0.25},
                    PcCase{"mute", {{"muted", true}}, "ok", "muted", true},
                    PcCase{"volume", {{"volume", 1.5}}, "bad_input", "", nullptr},
                    PcCase{"volume", {{"volume", "loud"}}, "bad_input", "", nullptr},
                    PcCase{"mute", {{"muted", 1}}, "bad_input", "", nullptr},
                    PcCase{"rewind", nlohmann::json::object(), "not_found", "", nullptr}));

TEST_F(MediaModelTest, PcSideSaysWhatIsUnavailableInsteadOfInventingState) {
  pc->player_list.reset();
  pc->output.reset();
  auto s = body_of(model.state());
  // With both sources gone there is no "pc" object at all, and the two reasons are joined in one
  // sentence. With one source left, as further down, the object stays and lacks just the missing
  // part.
  EXPECT_FALSE(s.contains("pc"));
  EXPECT_EQ(s["pc_unavailable"], "Media on this PC is unavailable: no bus; no sound server.");
  EXPECT_EQ(body_of(model.pc_command("play", nlohmann::json::object()))["detail"],
            "The PC's media players cannot be reached: no bus.");
  // Mute goes to the sound output, not to a player, so it is refused for lack of a sound server.
  EXPECT_EQ(outcome(model.pc_command("mute", {{"muted", true}})), "unavailable");
  // Players without a sound server: the player's state, no made-up volume.
  PcPlayer mpv;
  mpv.id = "org.mpris.MediaPlayer2.mpv";
  mpv.name = "mpv";
  mpv.playing = true;
  mpv.title = "Song";
  pc->player_list = std::vector<PcPlayer>{mpv};
  s = body_of(model.state());
  EXPECT_EQ(s["pc"]["title"], "Song");
  EXPECT_FALSE(s["pc"].contains("volume"));
  EXPECT_EQ(s["pc_unavailable"], "The PC's volume is unavailable: no sound server.");
  ASSERT_EQ(outcome(model.pc_command("next", nlohmann::json::object())), "ok");
  EXPECT_EQ(pc->commands.back(), "org.mpris.MediaPlayer2.mpv next");
  // Reachable but empty: the answer differs from the "cannot be reached" one above.
  pc->player_list = std::vector<PcPlayer>{};
  EXPECT_EQ(body_of(model.pc_command("play", nlohmann::json::object()))["detail"],
            "No media player is running on this PC.");
}

// Two instances of one program share a name, and phones address players by name only. The second
// becomes "mpv (2)", and commands must find their way back to the right bus id.
TEST_F(MediaModelTest, PhonesControlThePcsPlayers) {
  PcPlayer a, b;
  a.id = "org.mpris.MediaPlayer2.mpv.instance1";
  a.name = "mpv";
  a.title = "One";
  a.volume = 0.5;
  b.id = "org.mpris.MediaPlayer2.mpv.instance2";
  b.name = "mpv";
  pc->player_list = std::vector<PcPlayer>{a, b};
  model.on_phone_request("phone1", {{"requestPlayerList", true}});
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.mpris");
  EXPECT_EQ(port.sent[0].body["playerList"], (nlohmann::json{"mpv", "mpv (2)"}));
  model.on_phone_request("phone1", {{"player", "mpv"}, {"requestNowPlaying", true}});
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[1].body["title"], "One");
  EXPECT_EQ(port.sent[1].body["volume"], 50);
  // The second instance was never set as playing, so the toggle arrives at the PC as "play".
  model.on_phone_request("phone1", {{"player", "mpv (2)"}, {"action", "PlayPause"}});
  model.on_phone_request("phone1", {{"player", "mpv"}, {"setVolume", 30}});
  EXPECT_EQ(pc->commands, (std::vector<std::string>{"org.mpris.MediaPlayer2.mpv.instance2 play",
                                                    "org.mpris.MediaPlayer2.mpv.instance1 volume "
                                                    "0.300000"}));
  // The fake still holds 0.5 for this player, so the 30 sent back is the volume just asked for,
  // not one read again from the player.
  EXPECT_EQ(port.sent.back().body["volume"], 30);
}

TEST_F(MediaModelTest, PhoneCommandsGoToTheCurrentPlayer) {
  mpris({{"player", "VLC"}, {"isPlaying", true}, {"volume", 60}});
  port.sent.clear();
  ASSERT_EQ(outcome(model.phone_command("phone1", "pause", nlohmann::json::object())), "ok");
  ASSERT_EQ(outcome(model.phone_command("phone1", "volume", {{"volume", 0.3}})), "ok");
  // Muting is sent as setVolume 0. The state says muted at once, without waiting for the phone to
  // report.
  ASSERT_EQ(outcome(model.phone_command("phone1", "mute", {{"muted", true}})), "ok");
  EXPECT_EQ(body_of(model.state())["remote"]["phone1"]["muted"], true);
  ASSERT_EQ(outcome(model.phone_command("phone1", "mute", {{"muted", false}})), "ok");
  ASSERT_EQ(port.sent.size(), 4u);
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"player", "VLC"}, {"action", "Pause"}}));
  EXPECT_EQ(port.sent[1].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 30}}));
  EXPECT_EQ(port.sent[2].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 0}}));
  // Unmuting restores 30, the volume last set by command, not the 60 the phone reported at first.
  EXPECT_EQ(port.sent[3].body, (nlohmann::json{{"player", "VLC"}, {"setVolume", 30}}));
}

TEST_F(MediaModelTest, StockAppsPlayerWithPositionAndAlbumArt) {
  using std::chrono::milliseconds;
  mpris(fixture_body("mpris_player_list"));
  nlohmann::json now_playing = fixture_body("mpris_now_playing");
  const std::string url = now_playing["albumArtUrl"];
  port.sent.clear();
  mpris(now_playing);
  // The phone offers art as payloads: it is asked for the current track's picture, once.
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.mpris.request");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"player", "Spotify"}, {"albumArtUrl", url}}));
  // A report that leaves out albumArtUrl keeps the known one, so the picture is not asked for
  // again.
  mpris({{"player", "Spotify"}, {"volume", 70}});
  EXPECT_EQ(port.sent.size(), 1u);

  // The fixture reports 83000 ms at kT0; 1500 ms later that makes 84500.
  auto state = phone_state(kT0 + milliseconds(1500));
  EXPECT_EQ(state["title"], "Night Drive");
  EXPECT_EQ(state["length_ms"], 214000);
  EXPECT_EQ(state["position_ms"], 84500);  // playing: it moved on since the report
  EXPECT_EQ(state["can_seek"], true);
  EXPECT_FALSE(state.contains("album_art"));
  EXPECT_EQ(outcome(model.album_art("phone1")), "not_found");
  EXPECT_EQ(phone_state(kT0 + milliseconds(999999))["position_ms"], 214000);  // not past the end

  // Paused: the position stays where the player stopped.
  mpris({{"player", "Spotify"}, {"isPlaying", false}}, kT0 + milliseconds(2000));
  EXPECT_EQ(phone_state(kT0 + milliseconds(60000))["position_ms"], 85000);

  // Art nobody asked for is not fetched; the asked-for picture is fetched once.
  EXPECT_FALSE(model.album_art_wanted("phone1", "Spotify", "file:///other.png"));
  EXPECT_FALSE(model.album_art_wanted("phone2", "Spotify", url));
  // The first yes reserves the fetch, so the same question is answered no while the bytes are on
  // their way.
  ASSERT_TRUE(model.album_art_wanted("phone1", "Spotify", url));
  EXPECT_FALSE(model.album_art_wanted("phone1", "Spotify", url));
  const std::string png = fixture_bytes("album_art.png");
  ASSERT_TRUE(model.album_art_arrived("phone1", "Spotify", url, png));
  EXPECT_EQ(phone_state(kT0)["album_art"], "1");
  auto art = body_of(model.album_art("phone1"));
  EXPECT_EQ(art["revision"], "1");
  // rfind from offset 0 is a prefix test: it checks the media type and the start of the encoded
  // picture, not the whole data.
  EXPECT_EQ(art["url"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);

  // The next track: its own picture is asked for and the last one is gone.
  port.sent.clear();
  mpris({{"player", "Spotify"}, {"title", "Dawn"}, {"albumArtUrl", "file:///dawn.jpg"}});
  EXPECT_FALSE(phone_state(kT0).contains("album_art"));
  EXPECT_EQ(outcome(model.album_art("phone1")), "not_found");
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].body["albumArtUrl"], "file:///dawn.jpg");
  // Bytes are matched by URL against the current track, so a late picture of the last track cannot
  // show up under the new one.
  EXPECT_FALSE(model.album_art_arrived("phone1", "Spotify", url, png));  // too late
  ASSERT_TRUE(model.album_art_wanted("phone1", "Spotify", "file:///dawn.jpg"));
  // The fetch was reserved and the URL matches, so it is the content that is refused: these bytes
  // do not start a picture.
  EXPECT_FALSE(model.album_art_arrived("phone1", "Spotify", "file:///dawn.jpg", "<html>"));
  EXPECT_FALSE(phone_state(kT0).contains("album_art"));
}

TEST_F(MediaModelTest, NoArtIsAskedOfAPhoneThatDoesNotOfferIt) {
  mpris({{"playerList", {"VLC"}}, {"supportAlbumArtPayload", false}});
  port.sent.clear();
  mpris({{"player", "VLC"}, {"isPlaying", true}, {"albumArtUrl", "file:///a.png"}});
  EXPECT_TRUE(port.sent.empty());
}

// The data starts with the 8-byte PNG signature, so it looks like a picture but is 8 bytes over
// kMaxAlbumArtBytes.
TEST_F(MediaModelTest, AlbumArtIsBounded) {
  nlohmann::json now_playing = fixture_body("mpris_now_playing");
  mpris({{"playerList", {"Spotify"}}, {"supportAlbumArtPayload", true}});
  mpris(now_playing);
  const std::string url = now_playing["albumArtUrl"];
  ASSERT_TRUE(model.album_art_wanted("phone1", "Spotify", url));
  std::string big = "\x89PNG\r\n\x1a\n" + std::string(MediaModel::kMaxAlbumArtBytes, 'x');
  EXPECT_FALSE(model.album_art_arrived("phone1", "Spotify", url, big));
  EXPECT_FALSE(phone_state(kT0).contains("album_art"));
}

// Position and seeking both depend on a known length, so "canSeek" alone is not enough. A length
// of 0 counts as unknown.
TEST_F(MediaModelTest, NoPositionWithoutALength) {
  mpris({{"player", "VLC"}, {"isPlaying", true}, {"pos", 5000}, {"canSeek", true}});
  auto state = phone_state(kT0);
  EXPECT_FALSE(state.contains("position_ms"));
  EXPECT_FALSE(state.contains("length_ms"));
  EXPECT_EQ(body_of(model.phone_command("phone1", "seek", {{"position_ms", 1000}}))["detail"],
            "VLC on Pixel cannot seek.");
  mpris({{"player", "VLC"}, {"length", 0}});  // what players say when they do not know
  EXPECT_FALSE(phone_state(kT0).contains("length_ms"));
}

struct SeekCase {
  nlohmann::json player;  // the player's report before the seek
  nlohmann::json body;
  const char* outcome;
  nlohmann::json sent;  // SetPosition, or null when nothing is sent
};
class SeekTest : public MediaModelTest, public testing::WithParamInterface<SeekCase> {};
TEST_P(SeekTest, SendsSetPositionWhereThePlayerCanSeek) {
  nlohmann::json report = GetParam().player;
  report["player"] = "Spotify";
  mpris(report);
  port.sent.clear();
  // Uses the report's own time, so a playing track has not moved on and the position shown
  // afterwards equals the one sent.
  Answer a = model.phone_command("phone1", "seek", GetParam().body, kT0);
  EXPECT_EQ(outcome(a), GetParam().outcome) << body_of(a);
  if (GetParam().sent.is_null()) {
    EXPECT_TRUE(port.sent.empty());
    return;
  }
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].body,
            (nlohmann::json{{"player", "Spotify"}, {"SetPosition", GetParam().sent}}));
  // Shown at once, before the phone reports it.
  EXPECT_EQ(phone_state(kT0)["position_ms"], GetParam().sent);
}
const nlohmann::json kSeekable = {
    {"isPlaying", true}, {"pos", 1000}, {"length", 200000}, {"canSeek", true}};
// Fractions are rounded (120000.6 gives 120001) and a position past the end is cut to the length
// (999999 gives 200000), but a negative one is refused rather than raised to 0. Missing or text
// positions are bad input; a player that cannot seek is a conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekTest,
    testing::Values(SeekCase{kSeekable, {{"position_ms", 120000}}, "ok", 120000},
                    SeekCase{kSeekable, {{"position_ms", 120000.6}}, "ok", 120001},
                    SeekCase{kSeekable, {{"position_ms", 999999}}, "ok", 200000},
                    SeekCase{kSeekable, {{"position_ms", -1}}, "bad_input", nullptr},
                    SeekCase{kSeekable, {{"position_ms", "1:00"}}, "bad_input", nullptr},
                    SeekCase{kSeekable, nlohmann::json::object(), "bad_input", nullptr},
                    SeekCase{{{"pos", 1000}, {"length", 200000}, {"canSeek", false}},
                             {{"position_ms", 5000}},
                             "conflict",
                             nullptr}));

// No player is running here, yet the answer is "not_found": seek is an unknown command for the PC,
// just as "rewind" is.
TEST_F(MediaModelTest, ThePcCannotBeSoughtHere) {
  EXPECT_EQ(outcome(model.pc_command("seek", {{"position_ms", 1}})), "not_found");
}

struct PhoneCase {
  std::string device;
  const char* outcome;
  const char* detail;
};
class PhoneMediaErrorTest : public MediaModelTest, public testing::WithParamInterface<PhoneCase> {};
// No packet comes in first, so even the connected phone1 has no player to command.
TEST_P(PhoneMediaErrorTest, Refuses) {
  Answer a = model.phone_command(GetParam().device, "play", nlohmann::json::object());
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
}
// Each device stops at a different check: connected but without a player, not connected, without
// media control, and not known at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneMediaErrorTest,
    testing::Values(PhoneCase{"phone1", "conflict", "Pixel reports no media player."},
                    PhoneCase{"phone2", "conflict", "Old Phone is not connected."},
                    PhoneCase{"phone3", "unavailable",
                              "Stock Phone does not support media control."},
                    PhoneCase{"x", "not_found", "Unknown device: x"}));

}  // namespace
}  // namespace halcyra::features
