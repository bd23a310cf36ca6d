/*
 * Drives CallModel with telephony packets and checks the answers of state and control, the change
 * hook and the packets sent. The fixture pairs a fresh model with a recording port holding the
 * standard phones, and event() delivers a packet as if from one of them. Two parameterized suites
 * cover which photos are kept and which control requests are refused. Events share one fixed time,
 * so phases and phones, not elapsed time, decide the results.
 */
#include "call_model.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

// The packet's body is taken from a JSON file in the directory that HALCYRA_PHONE_FIXTURES names
// at build time; a file that cannot be read makes parse throw, which fails the test.
nlohmann::json fixture_body(const std::string& name) {
  std::ifstream in(std::string(HALCYRA_PHONE_FIXTURES) + "/" + name + ".json");
  return nlohmann::json::parse(in)["body"];
}

std::string base64(const std::string& bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. For 4 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this trims it; otherwise comparisons with the
  // model's photo would fail.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class CallModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void event(const std::string& device, nlohmann::json body) {
    model.on_packet(device, "kdeconnect.telephony", body, kNow);
  }
  // Declared before model, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  RecordingPhonePort port;
  CallModel model{port};
};

TEST_F(CallModelTest, IdleWithoutCalls) {
  EXPECT_EQ(body_of(model.state()), (nlohmann::json{{"state", "idle"},
                                                    {"device_id", nullptr},
                                                    {"contact_name", nullptr},
                                                    {"number", nullptr},
                                                    {"photo", nullptr}}));
}

TEST_F(CallModelTest, TheCallersPhotoFromTheStockAppsPacket) {
  nlohmann::json ringing = fixture_body("telephony_ringing_thumbnail");
  event("phone1", ringing);
  std::string text = ringing["phoneThumbnail"];
  // The model's data URL has no line breaks, so the expected text must lose them too.
  std::erase(text, '\n');  // the app wraps its base64 lines
  auto state = body_of(model.state());
  EXPECT_EQ(state["contact_name"], "Ann Lee");
  EXPECT_EQ(state["photo"], "data:image/jpeg;base64," + text);
  // Later events of the call keep it, whether or not they carry it again.
  event("phone1", {{"event", "talking"}, {"phoneNumber", "+15550123"}});
  EXPECT_EQ(body_of(model.state())["photo"], state["photo"]);
  // isCancel comes as the string "true" here, not as a JSON boolean, and must still end the call.
  // Removing the entry also removes its photo, so the next call starts without one.
  event("phone1", {{"event", "talking"}, {"isCancel", "true"}});
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+15550123"}});
  EXPECT_EQ(body_of(model.state())["photo"], nullptr);  // a new call without one
}

struct PhotoCase {
  const char* what;
  std::string thumbnail;
  nlohmann::json photo;  // what the state shows
};
// Takes the phones, the model and event() from CallModelTest and adds only the parameter.
class CallPhotoTest : public CallModelTest, public testing::WithParamInterface<PhotoCase> {};
TEST_P(CallPhotoTest, KeepsOnlyPicturesOfBoundedSize) {
  event("phone1",
        {{"event", "ringing"}, {"phoneNumber", "+1"}, {"phoneThumbnail", GetParam().thumbnail}});
  // The label names the failing case, as the thumbnails themselves are too long to tell apart in
  // the output.
  EXPECT_EQ(body_of(model.state())["photo"], GetParam().photo) << GetParam().what;
}
const std::string kJpegStart = "\xff\xd8\xff\xe0";
// The length is given explicitly, so exactly the 8 signature bytes are taken before the text that
// follows.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
// Exactly at the limit: 4 start bytes and 262140 of filler make 262144. With one byte more the
// base64 text is still 349528 characters long and only its padding differs, so the two cases hold
// only if decoded bytes are counted, not characters.
const std::string kLargest = kJpegStart + std::string(CallModel::kMaxPhotoBytes - 4, 'x');
INSTANTIATE_TEST_SUITE_P(
    Cases, CallPhotoTest,
    testing::Values(PhotoCase{"png", base64(kPng), "data:image/png;base64," + base64(kPng)},
                    PhotoCase{"largest", base64(kLargest),
                              "data:image/jpeg;base64," + base64(kLargest)},
                    PhotoCase{"one byte too large", base64(kLargest + "x"), nullptr},
                    PhotoCase{"not base64", "not*base64", nullptr},
                    PhotoCase{"not a picture", base64("<svg onload=alert(1)>"), nullptr},
                    PhotoCase{"empty", "", nullptr}));

// The talking event carries no contactName, so "Ann" must survive from the ringing one. The
// missedCall after the cancel must not bring a call back to life.
TEST_F(CallModelTest, FollowsThePhonesEvents) {
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1555"}, {"contactName", "Ann"}});
  EXPECT_EQ(body_of(model.state()), (nlohmann::json{{"state", "ringing"},
                                                    {"device_id", "phone1"},
                                                    {"contact_name", "Ann"},
                                                    {"number", "+1555"},
                                                    {"photo", nullptr}}));
  event("phone1", {{"event", "talking"}, {"phoneNumber", "+1555"}});
  EXPECT_EQ(body_of(model.state())["state"], "talking");
  EXPECT_EQ(body_of(model.state())["contact_name"], "Ann");
  event("phone1", {{"event", "talking"}, {"isCancel", "true"}});
  EXPECT_EQ(body_of(model.state())["state"], "idle");
  event("phone1", {{"event", "missedCall"}, {"phoneNumber", "+1555"}});
  EXPECT_EQ(body_of(model.state())["state"], "idle");
}

// The page is told when a phone's call changes phase or ends, not for every packet of it.
TEST_F(CallModelTest, TellsOfEachChangeOfPhaseOnce) {
  std::vector<std::string> told;
  // The hook fills a local vector by reference, which works because the model calls it within
  // event() and forget(), on this thread.
  model.set_on_change([&told](const std::string& device, const std::string& state) {
    told.push_back(device + " " + state);
  });
  // Nine steps give five reports. The second ringing only adds a name, missedCall leaves the live
  // call alone, and the second cancel and the second forget find no entry to remove.
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1555"}});
  event("phone1", {{"event", "ringing"}, {"contactName", "Ann"}});
  event("phone1", {{"event", "talking"}});
  event("phone1", {{"event", "missedCall"}});
  event("phone1", {{"event", "talking"}, {"isCancel", "true"}});
  event("phone1", {{"event", "talking"}, {"isCancel", "true"}});
  event("phone2", {{"event", "ringing"}});
  model.forget("phone2");
  model.forget("phone2");
  EXPECT_EQ(told, (std::vector<std::string>{"phone1 ringing", "phone1 talking", "phone1 idle",
                                            "phone2 ringing", "phone2 idle"}));
}

TEST_F(CallModelTest, AnswerSendsTheControlPacketAndWaitsForThePhone) {
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1555"}});
  Answer a = model.control({{"action", "answer"}, {"device_id", "phone1"}});
  // The answer's body is printed on failure, as it holds the reason for a refusal. ASSERT stops
  // the test here, before sent[0] is read from what could be an empty list.
  ASSERT_EQ(outcome(a), "ok") << body_of(a);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, CallModel::kControlPacket);
  EXPECT_EQ(port.sent[0].body["action"], "answer");
  // Only the phone says the call was taken.
  EXPECT_EQ(body_of(model.state())["state"], "ringing");
  event("phone1", {{"event", "talking"}, {"phoneNumber", "+1555"}});
  // A null device_id is enough because phone1 has the only call.
  ASSERT_EQ(outcome(model.control({{"action", "end"}, {"device_id", nullptr}})), "ok");
  EXPECT_EQ(port.sent.back().body["action"], "end");
  EXPECT_EQ(body_of(model.state())["state"], "talking");
}

TEST_F(CallModelTest, StockPhoneDeclineMutesTheRingerAndSaysSo) {
  // This phone is connected and accepts the mute packet but not the control packet, so control
  // falls through to the ringer branch.
  port.add({"phone4", "Android", true, {"kdeconnect.telephony.request_mute"}, {}});
  event("phone4", {{"event", "ringing"}, {"phoneNumber", "+1"}});
  Answer a = model.control({{"action", "decline"}, {"device_id", "phone4"}});
  ASSERT_EQ(outcome(a), "ok") << body_of(a);
  // The answer names what was really done, "mute", not the "decline" that was asked for; the call
  // itself goes on ringing.
  EXPECT_EQ(body_of(a)["action"], "mute");
  EXPECT_NE(body_of(a)["detail"].get<std::string>().find("muted"), std::string::npos);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.telephony.request_mute");
  EXPECT_EQ(body_of(model.state())["state"], "ringing");
  // Muting is no substitute for these two actions, so they are refused and the count of sent
  // packets below stays at 1.
  for (const char* action : {"answer", "end"}) {
    Answer refused = model.control({{"action", action}, {"device_id", "phone4"}});
    EXPECT_EQ(outcome(refused), "unavailable");
    EXPECT_EQ(body_of(refused)["detail"], std::string("The KDE Connect app on Android cannot ") +
                                              action + " calls from the PC; use the phone.");
  }
  // Still only the mute packet from the decline: a refusal sends nothing.
  EXPECT_EQ(port.sent.size(), 1u);
}

struct ControlCase {
  nlohmann::json body;
  const char* outcome;
  const char* detail;
};
// Each case starts with phone3 ringing, so phone1 has no call of its own although the model has
// one.
class CallControlErrorTest : public CallModelTest,
                             public testing::WithParamInterface<ControlCase> {};
TEST_P(CallControlErrorTest, Refuses) {
  event("phone3", {{"event", "ringing"}, {"phoneNumber", "+1"}});
  Answer a = model.control(GetParam().body);
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
  // Each refusal must come before the phone is sent anything.
  EXPECT_TRUE(port.sent.empty());
}
// The cases follow the order of the checks in control. phone2 has no call either, but the lost
// connection is reported first; "nope" fails the phone lookup before its missing call matters.
// phone3 does have a ringing call, yet its app accepts neither packet, so decline ends as
// unavailable.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallControlErrorTest,
    testing::Values(ControlCase{{{"device_id", "phone1"}}, "bad_input", "Missing field 'action'."},
                    ControlCase{{{"action", "hold"}, {"device_id", "phone1"}},
                                "bad_input",
                                "Field 'action' must be \"answer\", \"decline\" or \"end\"."},
                    ControlCase{{{"action", "end"}, {"device_id", "phone1"}},
                                "conflict",
                                "There is no call on Pixel."},
                    ControlCase{{{"action", "end"}, {"device_id", "phone2"}},
                                "conflict",
                                "Old Phone is not connected."},
                    ControlCase{{{"action", "decline"}, {"device_id", "phone3"}},
                                "unavailable",
                                "The KDE Connect app on Stock Phone cannot decline calls from the "
                                "PC; use the phone."},
                    ControlCase{{{"action", "end"}, {"device_id", "nope"}},
                                "not_found",
                                "Unknown device: nope"}));

// phone1 accepts the control packet, so it is the talking state alone that stops the answer.
TEST_F(CallModelTest, AnsweringACallInProgressIsAConflict) {
  event("phone1", {{"event", "talking"}});
  EXPECT_EQ(body_of(model.control({{"action", "answer"}, {"device_id", "phone1"}}))["detail"],
            "The call on Pixel is not ringing.");
}

// phone1 comes first in the map and is taken as the candidate. phone3 then differs from it in
// ringing and is not the ringing one, so it does not replace phone1, whatever the times are.
TEST_F(CallModelTest, RingingPhoneWinsOverACallInProgress) {
  event("phone1", {{"event", "ringing"}, {"phoneNumber", "+1"}});
  event("phone3", {{"event", "talking"}, {"phoneNumber", "+2"}});
  EXPECT_EQ(body_of(model.state())["device_id"], "phone1");
}

}  // namespace
}  // namespace halcyra::features
