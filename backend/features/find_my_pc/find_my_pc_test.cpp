/*
 * Drives the model with a fake tone and a recording event sink, with no timer or sound server.
 * Time passing is simulated by calling expire() with a generation that on_request() returned. The
 * tests compare the JSON state, the published events and the counts of tone starts and stops, so a
 * doubled tone or a missing announcement shows up.
 */
#include "find_my_pc.h"

#include <gtest/gtest.h>

#include <vector>

namespace halcyra::features {
namespace {

// An error becomes a JSON object too, so a failed answer shows its detail in the comparison
// instead of breaking on value().
nlohmann::json body_of(const Answer& a) {
  return a.ok() ? a.value() : nlohmann::json{{"detail", a.error().detail}};
}

// Fixed, so that started_at can be compared exactly: the same milliseconds must come back in the
// state.
const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

// Keeps the events as the JSON made by frame_of, so the tests check type and payload by their
// names there.
struct RecordingEvents : core::EventSink {
  void publish(core::UiEvent event) override { events.push_back(core::frame_of(event)); }
  std::vector<nlohmann::json> events;
};

class FindMyPcTest : public testing::Test {
 protected:
  // The callbacks share the fixture's flags: a test sets server_up to false to make the start
  // fail, or playing to false to imitate a tone that died by itself.
  FindMyPc::Sound sound() {
    return {[this]() -> core::Status {
              ++starts;
              if (!server_up) return core::unavailable("The PC's sound output cannot be reached.");
              playing = true;
              return core::Done{};
            },
            [this] {
              ++stops;
              playing = false;
            },
            [this] { return playing; }};
  }
  nlohmann::json state() { return body_of(model.state()); }

  int starts = 0, stops = 0;
  bool playing = false, server_up = true;
  RecordingEvents events;
  // Declared last on purpose. It is built after the counters, flags and sink that it uses, and
  // destroyed before them, as its destructor may still call the stop callback, which writes to
  // stops and playing.
  FindMyPc model{sound(), events};
};

TEST_F(FindMyPcTest, IdleUntilAsked) {
  EXPECT_EQ(state(), (nlohmann::json{{"ringing", false},
                                     {"device_id", nullptr},
                                     {"device_name", nullptr},
                                     {"started_at", nullptr},
                                     {"sound", false}}));
  // Stopping while idle must succeed and leave no trace: no event and no call to the tone.
  EXPECT_EQ(body_of(model.stop())["ringing"], false);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(starts + stops, 0);
}

TEST_F(FindMyPcTest, RingsOnceHoweverOftenAPhoneAsks) {
  model.on_request("phone1", "Pixel", kNow);
  EXPECT_EQ(state(), (nlohmann::json{{"ringing", true},
                                     {"device_id", "phone1"},
                                     {"device_name", "Pixel"},
                                     {"started_at", 1797334864492},
                                     {"sound", true}}));
  // A phone asking in a loop, and another phone asking too: one tone, one announcement, and
  // the ringing stays the first phone's.
  for (int i = 0; i < 1000; ++i) model.on_request(i % 2 ? "phone1" : "phone2", "Other", kNow);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(events.events.size(), 1u);
  EXPECT_EQ(
      events.events[0],
      (nlohmann::json{
          {"type", "find_my_pc_started"},
          {"payload", {{"device_id", "phone1"}, {"device_name", "Pixel"}, {"sound", true}}}}));
  // The loop passed the name "Other" every time, for phone1 as well, so the name is fixed by the
  // first request and not refreshed.
  EXPECT_EQ(state()["device_name"], "Pixel");
}

TEST_F(FindMyPcTest, ARequestWhileRingingRestartsTheMinute) {
  auto first = model.on_request("phone1", "Pixel", kNow);
  auto second = model.on_request("phone1", "Pixel", kNow);
  model.expire(first);  // the first minute is up, but the phone asked again
  EXPECT_EQ(state()["ringing"], true);
  // The outdated expiry must not touch the tone, not even to stop and start it again.
  EXPECT_EQ(stops, 0);
  model.expire(second);
  EXPECT_EQ(state()["ringing"], false);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(events.events.back(),
            (nlohmann::json{
                {"type", "find_my_pc_stopped"},
                {"payload",
                 {{"device_id", "phone1"}, {"device_name", "Pixel"}, {"reason", "timeout"}}}}));
  // A minute that ends after the user stopped the ringing, and a new ringing, changes nothing.
  auto third = model.on_request("phone1", "Pixel", kNow);
  model.expire(second);
  EXPECT_EQ(state()["ringing"], true);
  model.expire(third);
  EXPECT_EQ(state()["ringing"], false);
}

// One way a ringing may end: `act` is run on a ringing model, `ends` says whether it should go
// silent, and `reason` is compared only if it does.
struct Ending {
  const char* name;
  std::function<void(FindMyPc&)> act;
  bool ends;
  const char* reason;
};

// GoogleTest finds this by its name and prints the case's name rather than the raw bytes of the
// struct.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class FindMyPcEndTest : public FindMyPcTest, public testing::WithParamInterface<Ending> {};

TEST_P(FindMyPcEndTest, EndsOnlyForItsOwnPhoneOrTheUser) {
  const Ending& e = GetParam();
  model.on_request("phone1", "Pixel", kNow);
  e.act(model);
  EXPECT_EQ(state()["ringing"], !e.ends) << state().dump();
  EXPECT_EQ(stops, e.ends ? 1 : 0);
  // Checks the tone itself besides the stop count: it must go on when another phone leaves.
  EXPECT_EQ(playing, !e.ends);
  if (e.ends) {
    // Asserted, not expected, because the next lines index the second event.
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[1]["type"], "find_my_pc_stopped");
    EXPECT_EQ(events.events[1]["payload"]["reason"], e.reason);
  } else {
    EXPECT_EQ(events.events.size(), 1u);
  }
}

// The last argument names each test after its case; GoogleTest allows only letters, digits and
// underscores there, hence the underscores in the names.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindMyPcEndTest,
    testing::Values(Ending{"stop",
                           [](FindMyPc& m) { EXPECT_EQ(body_of(m.stop())["ringing"], false); },
                           true, "stopped"},
                    Ending{"its_phone_disconnects",
                           [](FindMyPc& m) { m.forget("phone1", "disconnected"); }, true,
                           "disconnected"},
                    Ending{"its_phone_is_unpaired",
                           [](FindMyPc& m) { m.forget("phone1", "unpaired"); }, true, "unpaired"},
                    Ending{"another_phone_goes",
                           [](FindMyPc& m) { m.forget("phone2", "unpaired"); }, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FindMyPcTest, WithoutASoundServerItStillRingsAndSaysTheToneDoesNotPlay) {
  server_up = false;
  model.on_request("phone1", "Pixel", kNow);
  auto s = state();
  EXPECT_EQ(s["ringing"], true);
  EXPECT_EQ(s["sound"], false);
  EXPECT_EQ(s["sound_problem"], "The PC's sound output cannot be reached.");
  EXPECT_EQ(events.events[0]["payload"]["sound"], false);
  // Ends a ringing whose tone never started, so the stop callback must not be called.
  model.stop();
  EXPECT_EQ(stops, 0);  // nothing was playing
}

TEST_F(FindMyPcTest, AToneThatStoppedIsNotClaimed) {
  model.on_request("phone1", "Pixel", kNow);
  // Only the callback's answer changes here, with no event or call to the model, so state() has to
  // ask for it each time.
  playing = false;  // the sound server went away
  EXPECT_EQ(state()["sound"], false);
  EXPECT_TRUE(state().contains("sound_problem"));
}

}  // namespace
}  // namespace halcyra::features
