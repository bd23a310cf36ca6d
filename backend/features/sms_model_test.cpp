#include "sms_model.h"

#include <gtest/gtest.h>

#include "recording_phone_port.h"

namespace halcyra::features {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

nlohmann::json sms(int id, const char* address, const char* body, std::int64_t date, int type,
                   int read, int thread = 7) {
  return {{"_id", id},    {"thread_id", thread}, {"addresses", {{{"address", address}}}},
          {"body", body}, {"date", date},        {"type", type},
          {"read", read}, {"event", 1}};
}

class SmsModelTest : public testing::Test {
 protected:
  void SetUp() override { add_standard_phones(port); }
  void messages(std::vector<nlohmann::json> list) {
    model.on_packet("phone1", "kdeconnect.sms.messages", {{"version", 2}, {"messages", list}},
                    kNow);
  }
  // What the model sent of one packet type.
  std::vector<RecordingPhonePort::Sent> sent(const std::string& type) const {
    std::vector<RecordingPhonePort::Sent> out;
    for (const auto& s : port.sent)
      if (s.type == type) out.push_back(s);
    return out;
  }
  RecordingPhonePort port;
  SmsModel model{port};
};

TEST_F(SmsModelTest, ConversationsShowTheNewestMessageNewestThreadFirst) {
  messages({sms(1, "+15550001", "hello", 1000, 1, 0, 7), sms(2, "+15550002", "older", 500, 2, 1, 8),
            sms(3, "+15550001", "reply", 2000, 2, 1, 7)});
  auto list = body_of(model.conversations());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["address"], "+15550001");
  EXPECT_EQ(list[0]["contact_name"], "+15550001");
  EXPECT_EQ(list[0]["last_message"], "reply");
  EXPECT_EQ(list[0]["direction"], "out");
  EXPECT_EQ(list[0]["unread"], true);
  EXPECT_EQ(list[0]["date"], "1970-01-01T00:00:02.000Z");
  EXPECT_EQ(list[1]["direction"], "out");
  EXPECT_EQ(list[1]["unread"], false);
}

TEST_F(SmsModelTest, ThreadListsMessagesOldestFirstMarksReadAndAsksThePhone) {
  messages({sms(2, "+1", "second", 2000, 2, 1), sms(1, "+1", "first", 1000, 1, 0)});
  auto t = body_of(model.thread("+1", kNow));
  ASSERT_EQ(t["messages"].size(), 2u);
  EXPECT_EQ(t["messages"][0]["body"], "first");
  EXPECT_EQ(t["messages"][0]["direction"], "in");
  EXPECT_EQ(t["messages"][0]["id"], "1");
  EXPECT_EQ(t["messages"][1]["direction"], "out");
  EXPECT_EQ(body_of(model.conversations())[0]["unread"], false);
  auto asked = sent("kdeconnect.sms.request_conversation");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body["threadID"], 7);
  model.thread("+1", kNow + std::chrono::seconds(2));  // the page polls every 2 s: not every poll
  EXPECT_EQ(sent("kdeconnect.sms.request_conversation").size(), 1u);
}

TEST_F(SmsModelTest, UnknownAddressHasAnEmptyThread) {
  EXPECT_EQ(body_of(model.thread("+999", kNow))["messages"], nlohmann::json::array());
}

TEST_F(SmsModelTest, RepeatedPushesDoNotDuplicate) {
  messages({sms(1, "+1", "hi", 1000, 1, 0)});
  messages({sms(1, "+1", "hi", 1000, 1, 1)});
  EXPECT_EQ(body_of(model.thread("+1", kNow))["messages"].size(), 1u);
}

TEST_F(SmsModelTest, SendGoesToThePhoneAndEchoesUntilThePhoneReportsIt) {
  Answer a = model.send({{"address", "+1"}, {"body", "on my way"}, {"device_id", "phone1"}}, kNow);
  ASSERT_EQ(outcome(a), "ok") << body_of(a);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.sms.request");
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"version", 2},
                                               {"addresses", {{{"address", "+1"}}}},
                                               {"messageBody", "on my way"}}));
  EXPECT_EQ(body_of(model.thread("+1", kNow))["messages"][0]["body"], "on my way");
  messages({sms(40, "+1", "on my way", to_ms(kNow) + 5, 2, 1)});
  auto thread = body_of(model.thread("+1", kNow))["messages"];
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["id"], "40");
}

TEST_F(SmsModelTest, SendGoesThroughTheSimTheConversationUsed) {
  auto with_sim = sms(1, "+1", "hi", 1000, 1, 0);
  with_sim["sub_id"] = 3;
  messages({with_sim, sms(2, "+2", "yo", 1000, 1, 0)});
  ASSERT_TRUE(model.send({{"address", "+1"}, {"body", "a"}, {"device_id", "phone1"}}, kNow).ok());
  ASSERT_TRUE(model.send({{"address", "+2"}, {"body", "b"}, {"device_id", "phone1"}}, kNow).ok());
  auto sends = sent("kdeconnect.sms.request");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body["subID"], 3);
  EXPECT_FALSE(sends[1].body.contains("subID"));
}

TEST_F(SmsModelTest, ContactNamesFromThePhonesCardsNameConversations) {
  messages({sms(1, "+49 151 2345678", "hi", 1000, 1, 0), sms(2, "+15550002", "yo", 900, 1, 0)});
  ASSERT_EQ(sent("kdeconnect.contacts.request_all_uids_timestamps").size(), 1u);
  model.on_packet("phone1", "kdeconnect.contacts.response_uids_timestamps",
                  {{"uids", {"11", "12"}}, {"11", 5}, {"12", 6}}, kNow);
  auto cards = sent("kdeconnect.contacts.request_vcards_by_uid");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].body["uids"], (nlohmann::json{"11", "12"}));
  model.on_packet("phone1", "kdeconnect.contacts.response_vcards",
                  {{"uids", {"11"}},
                   {"11",
                    "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ann Lee\\, PhD\r\n"
                    "TEL;CELL:0151 234\r\n 5678\r\nEND:VCARD"}},
                  kNow);
  auto list = body_of(model.conversations());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["contact_name"], "Ann Lee, PhD");
  EXPECT_EQ(list[1]["contact_name"], "+15550002");
  // More messages soon after do not ask for the contacts again.
  messages({sms(3, "+15550002", "again", 2000, 1, 0)});
  EXPECT_EQ(sent("kdeconnect.contacts.request_all_uids_timestamps").size(), 1u);
}

struct SendCase {
  nlohmann::json body;
  const char* outcome;
  const char* detail;
};
class SmsSendErrorTest : public SmsModelTest, public testing::WithParamInterface<SendCase> {};
TEST_P(SmsSendErrorTest, Refuses) {
  Answer a = model.send(GetParam().body, kNow);
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
  EXPECT_TRUE(port.sent.empty());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SmsSendErrorTest,
    testing::Values(
        SendCase{{{"body", "x"}, {"device_id", "phone1"}}, "bad_input", "Missing field 'address'."},
        SendCase{{{"address", "+1"}, {"body", " "}, {"device_id", "phone1"}},
                 "bad_input",
                 "Field 'body' must not be empty."},
        SendCase{{{"address", "+1"}, {"body", "x"}, {"device_id", 4}},
                 "bad_input",
                 "Field 'device_id' must be a string or null."},
        SendCase{{{"address", "+1"}, {"body", "x"}, {"device_id", nullptr}},
                 "conflict",
                 "No connected device to send the message from."},
        SendCase{{{"address", "+1"}, {"body", "x"}, {"device_id", "phone2"}},
                 "conflict",
                 "Old Phone is not connected."},
        SendCase{{{"address", "+1"}, {"body", "x"}, {"device_id", "phone3"}},
                 "unavailable",
                 "Stock Phone does not support sending text messages."}));

TEST_F(SmsModelTest, RefreshAsksEveryCapablePhoneForConversationsAndContacts) {
  EXPECT_EQ(body_of(model.refresh(kNow))["requested"], 1);
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0].device_id, "phone1");
  EXPECT_EQ(port.sent[0].type, "kdeconnect.sms.request_conversations");
  EXPECT_EQ(port.sent[1].type, "kdeconnect.contacts.request_all_uids_timestamps");
}

TEST(SmsModelNoPhone, RefreshWithoutPhonesIsAConflict) {
  RecordingPhonePort port;
  SmsModel model{port};
  EXPECT_EQ(outcome(model.refresh(kNow)), "conflict");
}

// A phone decides how long its texts are: what is kept is cut between characters, and a message
// named by an address too long to send back to the phone is ignored.
TEST_F(SmsModelTest, KeepsBoundedTextsOfAPhone) {
  std::string body = "a";
  while (body.size() < (1u << 20)) body += "\u20AC";
  std::string name = "N";
  while (name.size() < (1u << 20)) name += "\u00E9";
  const std::string long_address(SmsModel::kMaxAddressBytes + 1, '5');
  messages({sms(1, "+15550001", body.c_str(), 1000, 1, 0),
            sms(2, long_address.c_str(), "lost", 2000, 1, 0)});
  model.on_packet("phone1", "kdeconnect.contacts.response_vcards",
                  {{"11", "BEGIN:VCARD\r\nFN:" + name + "\r\nTEL:+15550001\r\nEND:VCARD"}}, kNow);
  auto list = body_of(model.conversations());
  ASSERT_EQ(list.size(), 1u);
  const std::string shown = list[0]["last_message"];
  EXPECT_EQ(shown, body.substr(0, 1 + 3 * (SmsModel::kMaxBodyChars - 1)) + "\u2026");
  const std::string contact = list[0]["contact_name"];
  EXPECT_EQ(contact, name.substr(0, 1 + 2 * (ContactBook::kMaxNameChars - 1)) + "\u2026");
}

}  // namespace
}  // namespace halcyra::features
