/*
 * Drives a ScreenModel from both ends: small H.264 byte strings go in through begin, feed, flush
 * and ended, and the tests check what comes out as state JSON, as messages to subscribed viewers
 * and as calls on the source. The fixture gives each test a fresh model and recording phone port.
 * FakeSource records the calls made on a source, while PhoneScreenSource turns them into packets
 * that the port keeps. Where a budget or the age of a request matters, the model's clock is
 * replaced by a local variable the test moves by hand, so nothing waits for real time.
 */
#include "screen_model.h"

#include <gtest/gtest.h>

#include <cctype>

#include "phone_screen_source.h"
#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

// The length is given because the bytes contain zeros: built from the pointer alone, the string
// would stop at its first byte and be empty. The viewer test expects a size of 1280 by 720 to be
// read from this set.
const std::string kSps(
    "\x00\x00\x00\x01\x67\x42\xc0\x1f\xd9\x00\x50\x05\xbb\x01\x10\x00\x00\x03\x00\x10\x00\x00"
    "\x03\x03\xc0\xf1\x83\x24\x80",
    29);
const std::string kPps("\x00\x00\x00\x01\x68\xCE\x3C\x80", 8);
// The pictures begin with the three-byte start code and the parameter sets with the four-byte one,
// so the splitter meets both forms.
const std::string kKey("\x00\x00\x01\x65\x88\x84", 6);
const std::string kDelta("\x00\x00\x01\x41\x9A\x02", 6);

// One message as a viewer got it. The bytes are copied out of the shared buffer, so later
// publishing cannot affect what a test compares.
struct Received {
  std::string data;
  bool binary;
};

// A source that records what the model asks of it.
struct FakeSource : ScreenSource {
  std::string kind() const override { return "adb"; }
  void request_key_frame() override { ++key_requests; }
  bool touch(std::string_view a, double x, double y) override {
    // std::to_string writes six decimals, so 0.5 is recorded as "0.500000"; the expected strings
    // of the control cases depend on that form.
    input.push_back(std::string(a) + " " + std::to_string(x) + " " + std::to_string(y));
    return true;
  }
  bool key(std::string_view k) override {
    input.push_back("key " + std::string(k));
    return true;
  }
  // Counted rather than flagged, so a test can tell a source stopped once from one stopped twice.
  void stop() override { ++stops; }
  int key_requests = 0;
  int stops = 0;
  std::vector<std::string> input;
};

class ScreenModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  // Joins a viewer that appends to the given vector, which is held by reference and must outlive
  // any publishing. Its backlog is always zero, so the relay never skips a picture because this
  // viewer is behind; it skips only while the viewer waits for a key frame.
  std::uint64_t viewer(std::vector<Received>& into) {
    return model.subscribe({[&into](const std::shared_ptr<const std::string>& d, bool binary) {
                              into.push_back({*d, binary});
                            },
                            [] { return std::size_t{0}; }});
  }
  nlohmann::json state() { return body_of(model.state()); }
  // Declared before the model, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  RecordingPhonePort port;
  ScreenModel model{port};
};

// Walks one session from idle to ended. After the failure the device stays named beside the error,
// whereas the idle state has null for both.
TEST_F(ScreenModelTest, StreamingOnlyOncePicturesArriveAndUntilTheSourceEnds) {
  auto idle = nlohmann::json{
      {"streaming", false}, {"device_id", nullptr}, {"device_name", nullptr}, {"error", nullptr}};
  EXPECT_EQ(state(), idle);
  auto source = std::make_shared<FakeSource>();
  auto session = model.begin(source, "phone1", "Pixel");
  EXPECT_EQ(state()["streaming"], false) << "no picture yet";
  EXPECT_EQ(state()["device_name"], "Pixel");
  model.feed(session, kSps + kPps);
  EXPECT_EQ(state()["streaming"], false) << "parameter sets are no picture";
  model.feed(session, kKey);
  // No start code follows the key frame, so the splitter cannot know that the unit is complete
  // until it is told the input went quiet.
  model.flush(session);
  EXPECT_EQ(state()["streaming"], true);
  model.ended(session, "adb: device offline");
  EXPECT_EQ(state(), (nlohmann::json{{"streaming", false},
                                     {"device_id", "phone1"},
                                     {"device_name", "Pixel"},
                                     {"error", "adb: device offline"}}));
  EXPECT_EQ(source->stops, 0) << "a source that ended is not stopped again";
  model.feed(session, kKey + kDelta);
  model.flush(session);
  EXPECT_EQ(state()["streaming"], false) << "bytes of an ended session are ignored";
}

// The early viewer joins before any bytes, the late one in mid-stream, and the two get different
// openings from the same relay.
TEST_F(ScreenModelTest, ViewersGetMetaFromTheSpsAndLateViewersWaitForAKeyFrame) {
  auto source = std::make_shared<FakeSource>();
  auto session = model.begin(source, "phone1", "Pixel");
  std::vector<Received> early, late;
  viewer(early);
  // The leading delta comes before any parameter sets and is dropped, which leaves four messages:
  // the size as text, both parameter sets as one message, the key frame and the last delta.
  model.feed(session, kDelta + kSps + kPps + kKey + kDelta);
  model.flush(session);
  ASSERT_EQ(early.size(), 4u);
  EXPECT_FALSE(early[0].binary);
  EXPECT_EQ(nlohmann::json::parse(early[0].data),
            (nlohmann::json{{"type", "meta"}, {"width", 1280}, {"height", 720}}));
  EXPECT_EQ(early[1].data, kSps + kPps);
  EXPECT_EQ(early[2].data, kKey);
  EXPECT_EQ(early[3].data, kDelta);
  // The early viewer joined when no picture had been published, so its joining asked for nothing;
  // the late one raises the count to 1.
  EXPECT_EQ(source->key_requests, 0);
  viewer(late);
  EXPECT_EQ(source->key_requests, 1);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[1].data, kSps + kPps);
  // The late viewer still waits for a key frame, so it misses this delta and its count goes from 2
  // to 3, not 4.
  model.feed(session, kDelta + kKey);
  model.flush(session);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[2].data, kKey);
}

// Each begin gives a new session number, and bytes fed under the replaced number must not reach
// the viewers of the new source.
TEST_F(ScreenModelTest, ANewSourceReplacesTheOldOneAndStopEndsIt) {
  auto first = std::make_shared<FakeSource>();
  auto second = std::make_shared<FakeSource>();
  auto s1 = model.begin(first, "phone1", "Pixel");
  auto s2 = model.begin(second, "adb-emulator-5554", "sdk_gphone64");
  EXPECT_EQ(first->stops, 1);
  model.feed(s1, kKey + kDelta);
  model.flush(s1);
  EXPECT_EQ(model.relay().pictures(), 0u);
  model.feed(s2, kSps + kPps + kKey);
  model.flush(s2);
  EXPECT_EQ(model.relay().pictures(), 1u);
  auto a = model.stop();
  EXPECT_EQ(body_of(a)["streaming"], false);
  // A stop by the user clears the device, unlike a source that ended with an error.
  EXPECT_EQ(body_of(a)["device_id"], nullptr);
  EXPECT_EQ(second->stops, 1);
  EXPECT_FALSE(model.control_message(R"({"type":"remote_key","payload":{"key":"a"}})"));
}

// Only a share the user asked a phone for may take the viewer (and with it the keys typed into
// it); a phone's new stream of its own running share replaces it.
struct ShareCase {
  const char* name;
  const char* running;  // what the viewer shows: "", "adb" or the phone sharing
  const char* asked;    // the phone the user asked, or ""
  int asked_minutes_ago;
  const char* announcing;
  bool taken;
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }
class ScreenShareTest : public ScreenModelTest, public testing::WithParamInterface<ShareCase> {};
TEST_P(ScreenShareTest, OnlyAnAskedShareTakesTheViewer) {
  const auto& c = GetParam();
  auto now = std::chrono::steady_clock::now();
  // The lambda reads the variable by reference, so adding to it later moves the model's time as
  // well.
  model.set_clock([&now] { return now; });
  auto adb = std::make_shared<FakeSource>();
  std::string running = c.running;
  // begin needs no earlier request, unlike begin_share.
  if (running == "adb") model.begin(adb, "adb:serial", "Stand_in");
  if (!running.empty() && running != "adb") {
    // Without this request begin_share would return 0 and the case would have no running share.
    // Taking the share also uses the request up, so "its_own_share_anew" is accepted because the
    // phone replaces its own share and not because of this call.
    model.asked(running);
    ASSERT_NE(model.begin_share(std::make_shared<PhoneScreenSource>(port, running, [] {}), running,
                                running),
              0u);
  }
  if (*c.asked) {
    model.asked(c.asked);
    // Time moves on after the request is made, which gives the request its age when the
    // announcement arrives.
    now += std::chrono::minutes(c.asked_minutes_ago);
  }
  auto before = model.session();
  auto session = model.begin_share(std::make_shared<PhoneScreenSource>(port, c.announcing, [] {}),
                                   c.announcing, "Announcer");
  EXPECT_EQ(session != 0, c.taken);
  if (c.taken) {
    EXPECT_EQ(state()["device_id"], c.announcing);
  } else {
    // A refused announcement leaves the session number as it was, which is 0 in the idle cases.
    EXPECT_EQ(model.session(), before);
    EXPECT_EQ(adb->stops, 0);
    EXPECT_EQ(state()["device_id"], running.empty()    ? nlohmann::json()
                                    : running == "adb" ? nlohmann::json("adb:serial")
                                                       : nlohmann::json(running));
    // The keys still go where they went.
    if (running == "adb") {
      EXPECT_TRUE(model.control_message(R"({"type":"remote_key","payload":{"key":"a"}})"));
      EXPECT_EQ(adb->input, (std::vector<std::string>{"key a"}));
    }
  }
}
// The rows around time pin the limit between two values: a request one minute old is still
// honoured, one six minutes old is not. A request to phone3 does not help phone1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenShareTest,
    testing::Values(ShareCase{"unasked_over_adb", "adb", "", 0, "phone1", false},
                    ShareCase{"unasked_when_idle", "", "", 0, "phone1", false},
                    ShareCase{"another_phone_asked", "adb", "phone3", 0, "phone1", false},
                    ShareCase{"asked_long_ago", "", "phone1", 6, "phone1", false},
                    ShareCase{"over_another_phones_share", "phone3", "", 0, "phone1", false},
                    ShareCase{"asked_over_adb", "adb", "phone1", 1, "phone1", true},
                    ShareCase{"asked_when_idle", "", "phone1", 0, "phone1", true},
                    ShareCase{"its_own_share_anew", "phone1", "", 0, "phone1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A request is good for one share. The first share is ended before the second announcement, since
// otherwise the phone would be replacing its own running share and would be accepted without a
// request.
TEST_F(ScreenModelTest, AnAskedShareIsTakenOnceAndStopForgetsTheRequest) {
  model.asked("phone1");
  auto first = model.begin_share(std::make_shared<PhoneScreenSource>(port, "phone1", [] {}),
                                 "phone1", "Pixel");
  ASSERT_NE(first, 0u);
  model.ended(first, {});
  EXPECT_EQ(model.begin_share(std::make_shared<PhoneScreenSource>(port, "phone1", [] {}), "phone1",
                              "Pixel"),
            0u)
      << "the request was answered by the first share";
  model.asked("phone1");
  model.stop();
  EXPECT_EQ(model.begin_share(std::make_shared<PhoneScreenSource>(port, "phone1", [] {}), "phone1",
                              "Pixel"),
            0u)
      << "the user stopped mirroring";
}

// What a stream may cost each second: a stream beyond it is ended with the reason, and the
// viewers got no more than the budget allows. The clock stands still: only the burst counts.
struct BudgetCase {
  const char* name;
  std::string stream;
  // An upper bound, as the test compares with "at most"; a stream may be cut before it is reached.
  std::size_t most_messages;  // what a viewer may get, the meta text included
  const char* error;          // nullptr: the stream goes on
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}
class ScreenBudgetTest : public ScreenModelTest, public testing::WithParamInterface<BudgetCase> {};
// The whole stream goes in with one feed call, so the budget has to be enforced while the bytes
// are being cut up and not just between calls.
TEST_P(ScreenBudgetTest, AStreamBeyondItsBudgetIsEnded) {
  const auto& c = GetParam();
  auto now = std::chrono::steady_clock::now();
  model.set_clock([&now] { return now; });
  auto source = std::make_shared<FakeSource>();
  auto session = model.begin(source, "phone1", "Pixel");
  std::vector<Received> got;
  viewer(got);
  model.feed(session, c.stream);
  // Completes the last unit, which no start code follows. In the case that stays within the budget
  // this is the 480th message and must still fit; for a stream already ended the call does
  // nothing.
  model.flush(session);
  EXPECT_LE(got.size(), c.most_messages);
  if (c.error) {
    EXPECT_EQ(state()["error"], c.error);
    EXPECT_EQ(source->stops, 1);
    EXPECT_EQ(model.session(), 0u);
  } else {
    EXPECT_EQ(state()["error"], nullptr);
    EXPECT_EQ(source->stops, 0);
    EXPECT_EQ(model.session(), session);
  }
}
const std::string kTinyKey("\x00\x00\x01\x65\x88\x84", 6);
// The burst is two seconds' worth: 480 messages, 8192 units or 32 MiB. One group of parameter sets
// and 479 pictures spend exactly 480 messages, and the viewer sees 481 because the size text is
// not charged. The 100000 tiny pictures are only about 600 kB, so it is their number that ends the
// stream. The 20000 bare start codes hold no picture and the flood of bytes holds no start code,
// so in both cases the viewer gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenBudgetTest,
    testing::Values(
        BudgetCase{"two_seconds_of_pictures", kSps + kPps + repeated(kTinyKey, 479), 481, nullptr},
        BudgetCase{"thousands_of_tiny_pictures", kSps + kPps + repeated(kTinyKey, 100000), 1 + 480,
                   "The screen stream was ended: it sent more than 240 pictures a second."},
        BudgetCase{"empty_units", repeated(std::string("\x00\x00\x01", 3), 20000), 0,
                   "The screen stream was ended: it sent more than 4096 H.264 units a second."},
        BudgetCase{"a_flood_of_bytes", std::string((32u << 20) + 1, '\x42'), 0,
                   "The screen stream was ended: it sent more than 16 MiB a second."}),
    [](const auto& info) { return std::string(info.param.name); });

// The run spends 1201 messages against a burst of 480, so it survives only if the budget refills.
// Each step of 8333 microseconds gives back almost 2 messages and spends 1.
TEST_F(ScreenModelTest, TheBudgetComesBackWithTime) {
  auto now = std::chrono::steady_clock::now();
  model.set_clock([&now] { return now; });
  auto source = std::make_shared<FakeSource>();
  auto session = model.begin(source, "phone1", "Pixel");
  model.feed(session, kSps + kPps);
  // Ten seconds at 120 pictures a second: far more than the burst, well within the rate.
  for (int i = 0; i < 1200; ++i) {
    now += std::chrono::microseconds(1000000 / 120);
    model.feed(session, kTinyKey);
  }
  // Each picture is completed by the start code of the next one, so the 1200th is counted only
  // after this flush.
  model.flush(session);
  EXPECT_EQ(model.session(), session);
  EXPECT_EQ(model.relay().pictures(), 1200u);
}

struct ControlCase {
  const char* message;
  const char* input;  // what the source gets, or nullptr when refused
};
class ScreenControlTest : public ScreenModelTest,
                          public testing::WithParamInterface<ControlCase> {};
// A refused message must both return false and leave the source untouched, so no part of a bad
// message gets through.
TEST_P(ScreenControlTest, IsValidatedAndForwarded) {
  auto source = std::make_shared<FakeSource>();
  model.begin(source, "phone1", "Pixel");
  bool want = GetParam().input != nullptr;
  EXPECT_EQ(model.control_message(GetParam().message), want) << GetParam().message;
  if (want) {
    ASSERT_EQ(source->input.size(), 1u);
    EXPECT_EQ(source->input[0], GetParam().input);
  } else {
    EXPECT_TRUE(source->input.empty());
  }
}
// Both ends of the 0 to 1 range are valid for x and y, and whole numbers are accepted as well as
// fractions. A key is a single character or an accepted name such as Enter, counted in characters
// and not bytes: "é" takes two bytes in UTF-8 and passes, while "ab" is refused. In the raw string
// "\n" is a JSON escape, so the model sees a real newline and refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenControlTest,
    testing::Values(
        ControlCase{R"({"type":"remote_touch","payload":{"x":0.5,"y":1,"action":"down"}})",
                    "down 0.500000 1.000000"},
        ControlCase{R"({"type":"remote_touch","payload":{"x":0,"y":0.25,"action":"move"}})",
                    "move 0.000000 0.250000"},
        ControlCase{R"({"type":"remote_touch","payload":{"x":1,"y":1,"action":"up"}})",
                    "up 1.000000 1.000000"},
        ControlCase{R"({"type":"remote_key","payload":{"key":"Space"}})", "key Space"},
        ControlCase{R"({"type":"remote_key","payload":{"key":"Enter"}})", "key Enter"},
        ControlCase{R"({"type":"remote_key","payload":{"key":"é"}})", "key é"},
        ControlCase{R"({"type":"remote_key","payload":{"key":"'"}})", "key '"},
        ControlCase{R"({"type":"remote_touch","payload":{"x":2,"y":0,"action":"move"}})", nullptr},
        ControlCase{R"({"type":"remote_touch","payload":{"x":0,"y":-0.1,"action":"up"}})", nullptr},
        ControlCase{R"({"type":"remote_touch","payload":{"x":"a","y":0,"action":"up"}})", nullptr},
        ControlCase{R"({"type":"remote_touch","payload":{"x":0,"y":0,"action":"tap"}})", nullptr},
        ControlCase{R"({"type":"remote_touch","payload":{"x":0,"y":0}})", nullptr},
        ControlCase{R"({"type":"remote_key","payload":{"key":"Escape"}})", nullptr},
        ControlCase{R"({"type":"remote_key","payload":{"key":"ab"}})", nullptr},
        ControlCase{R"({"type":"remote_key","payload":{"key":"\n"}})", nullptr},
        ControlCase{R"({"type":"remote_key","payload":{"key":""}})", nullptr},
        ControlCase{R"({"type":"remote_key","payload":{"key":5}})", nullptr},
        ControlCase{"not json", nullptr}, ControlCase{R"({"type":"remote_key"})", nullptr},
        ControlCase{R"({"type":"other","payload":{}})", nullptr}));

// Follows input and stop through the real phone source to the packets on the port. Two inputs and
// one stop make three packets, and the stop also runs the source's close callback.
TEST_F(ScreenModelTest, ThePhoneSourceSpeaksTheExtension) {
  bool closed = false;
  auto source = std::make_shared<PhoneScreenSource>(port, "phone1", [&] { closed = true; });
  model.begin(source, "phone1", "Pixel");
  EXPECT_TRUE(model.control_message(
      R"({"type":"remote_touch","payload":{"x":0.25,"y":0.5,"action":"down"}})"));
  EXPECT_TRUE(model.control_message(R"({"type":"remote_key","payload":{"key":"Enter"}})"));
  model.on_packet("phone2", ScreenModel::kStatePacket, {{"streaming", false}});
  EXPECT_FALSE(closed) << "another phone's end does not end this share";
  model.stop();
  EXPECT_TRUE(closed);
  ASSERT_EQ(port.sent.size(), 3u);
  EXPECT_EQ(port.sent[0].type, ScreenModel::kInputPacket);
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"action", "down"}, {"x", 0.25}, {"y", 0.5}}));
  EXPECT_EQ(port.sent[1].body, (nlohmann::json{{"key", "Enter"}}));
  EXPECT_EQ(port.sent[2].type, ScreenModel::kRequestPacket);
  EXPECT_EQ(port.sent[2].body, (nlohmann::json{{"stop", true}}));
}

// Two ways for a phone to end its share: its own packet, whose reason is passed on word for word,
// and the loss of its link, for which the model supplies the text.
TEST_F(ScreenModelTest, ThePhoneEndingItsShareOrLeavingEndsTheSession) {
  bool closed = false;
  model.begin(std::make_shared<PhoneScreenSource>(port, "phone1", [&] { closed = true; }), "phone1",
              "Pixel");
  model.on_packet("phone1", ScreenModel::kStatePacket,
                  {{"streaming", false}, {"error", "Screen capture permission denied"}});
  EXPECT_TRUE(closed);
  EXPECT_EQ(state()["error"], "Screen capture permission denied");
  // Cleared so that the second session has to prove its own closing.
  closed = false;
  model.begin(std::make_shared<PhoneScreenSource>(port, "phone1", [&] { closed = true; }), "phone1",
              "Pixel");
  model.on_disconnected("phone1");
  EXPECT_TRUE(closed);
  EXPECT_EQ(state()["error"], "The phone disconnected.");
}

// The stream closing and the link dropping reach the model in either order when a phone goes
// away; its end packet after the stream closed is a clean end, or gives the reason.
struct QuietEndCase {
  const char* what_follows;
  // JSON null stands for a clean end.
  nlohmann::json error;
};
class ScreenQuietEndTest : public ScreenModelTest,
                           public testing::WithParamInterface<QuietEndCase> {};
// Ends the session without an error, lets one event follow and checks how that event changes the
// reported error.
TEST_P(ScreenQuietEndTest, WhatFollowsTheStreamClosingTellsWhy) {
  auto session =
      model.begin(std::make_shared<PhoneScreenSource>(port, "phone1", [] {}), "phone1", "Pixel");
  model.ended(session, {});  // the stream closed, nothing else known yet
  EXPECT_EQ(state()["error"], nullptr);
  std::string follows = GetParam().what_follows;
  if (follows == "link drop") model.on_disconnected("phone1");
  if (follows == "end packet")
    model.on_packet("phone1", ScreenModel::kStatePacket, {{"streaming", false}});
  if (follows == "end packet with reason")
    model.on_packet("phone1", ScreenModel::kStatePacket,
                    {{"streaming", false}, {"error", "Capture stopped"}});
  if (follows == "another phone's drop") model.on_disconnected("phone2");
  EXPECT_EQ(state()["error"], GetParam().error);
  EXPECT_EQ(state()["streaming"], false);
  // The device is named only together with an error; after a clean end the state names none.
  EXPECT_EQ(state()["device_name"],
            GetParam().error.is_null() ? nlohmann::json() : nlohmann::json("Pixel"));
  // The phone's own word counts: its link dropping later does not rewrite it.
  if (follows.starts_with("end packet")) {
    model.on_disconnected("phone1");
    EXPECT_EQ(state()["error"], GetParam().error);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ScreenQuietEndTest,
                         testing::Values(QuietEndCase{"link drop", "The phone disconnected."},
                                         QuietEndCase{"end packet", nullptr},
                                         QuietEndCase{"end packet with reason", "Capture stopped"},
                                         QuietEndCase{"another phone's drop", nullptr}),
                         [](const testing::TestParamInfo<QuietEndCase>& info) {
                           // Test names may hold only letters, digits and underscores, so "another
                           // phone's drop" becomes "another_phone_s_drop". The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string name = info.param.what_follows;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace halcyra::features
