/*
 * Tests SmsModel from the outside: packets go in through on_packet, and the checks read the
 * model's answers and the packets recorded by a fake port. Most tests share a fixture with a set
 * of standard phones and deliver everything as phone1 at the fixed time kNow, so intervals pass
 * only when a test adds to it. Messages come from the sms() builder or from packet files. Opening
 * a thread has effects of its own, marking messages read and asking the phone, so the order of
 * calls within a test matters.
 */
#include "sms_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "doubles/recording_phone_port.h"

namespace halcyra::features {
namespace {

// A fixed clock keeps the request intervals out of play: two calls at kNow are 0 ms apart, so a
// repeated opening of a thread sends no second request.
const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797334864492));

// Builds one message as the phone lists it. In these tests type 1 is incoming and type 2 outgoing,
// and the default thread 7 makes the conversation id "phone1/7".
nlohmann::json sms(int id, const char* address, const char* body, std::int64_t date, int type,
                   int read, int thread = 7) {
  return {{"_id", id},    {"thread_id", thread}, {"addresses", {{{"address", address}}}},
          {"body", body}, {"date", date},        {"type", type},
          {"read", read}, {"event", 1}};
}

// A real-shaped packet of tests/fixtures/phone_packets.
nlohmann::json fixture(const std::string& name) {
  std::ifstream in(std::string(HALCYRA_PHONE_FIXTURES) + "/" + name + ".json");
  // With exceptions switched off, a missing or broken file gives a discarded value, not a throw.
  // The check then fails with the file's name, and the empty object lets the test run on without
  // crashing.
  auto packet = nlohmann::json::parse(in, nullptr, false);
  EXPECT_TRUE(packet.is_object()) << name;
  return packet.is_object() ? packet : nlohmann::json::object();
}

// Written with spaces as a phone may report them. The contact card used for the second one has no
// spaces, so naming it also shows that the formatting is ignored.
const char* const kAnn = "+49 151 12345678";
const char* const kBob = "+1 555 0102";
const char* const kCleo = "+44 7700 900123";

class SmsModelTest : public testing::Test {
 protected:
  // The tests rely on three of these phones: phone1 can do everything asked of it here, phone2 is
  // not connected, and phone3 does not support sending texts.
  void SetUp() override { add_standard_phones(port); }
  void messages(std::vector<nlohmann::json> list) {
    model.on_packet("phone1", "kdeconnect.sms.messages", {{"version", 2}, {"messages", list}},
                    kNow);
  }
  // What the model sent of one packet type.
  std::vector<RecordingPhonePort::Sent> sent(const std::string& type) const {
    // Copies in the order sent, so an index tells the first request of a type from the later ones.
    // Opening a thread may add a request of its own.
    std::vector<RecordingPhonePort::Sent> out;
    for (const auto& s : port.sent)
      if (s.type == type) out.push_back(s);
    return out;
  }
  // Uses the type written in the file, so the packet takes the same branch of on_packet as it
  // would coming from a phone.
  void from_fixture(const std::string& name) {
    auto packet = fixture(name);
    model.on_packet("phone1", packet.value("type", ""), packet["body"], kNow);
  }
  // Finds a conversation by its shown name. On a miss it reports the failure with the whole list
  // and returns an empty object, so the caller's next lookup does not crash.
  nlohmann::json convo_with(const std::string& name) {
    for (const auto& c : body_of(model.conversations()))
      if (c["contact_name"] == name) return c;
    ADD_FAILURE() << "no conversation named " << name << " in " << body_of(model.conversations());
    return nlohmann::json::object();
  }
  // Must be declared before the model, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  RecordingPhonePort port;
  SmsModel model{port};
};

// Thread 7 has its newest message at 2000 and thread 8 at 500, so 7 comes first, although the
// packet mixes the two.
TEST_F(SmsModelTest, ConversationsShowTheNewestMessageNewestThreadFirst) {
  messages({sms(1, "+15550001", "hello", 1000, 1, 0, 7), sms(2, "+15550002", "older", 500, 2, 1, 8),
            sms(3, "+15550001", "reply", 2000, 2, 1, 7)});
  auto list = body_of(model.conversations());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["address"], "+15550001");
  EXPECT_EQ(list[0]["contact_name"], "+15550001");
  EXPECT_EQ(list[0]["last_message"], "reply");
  EXPECT_EQ(list[0]["direction"], "out");
  // The newest message is read, but message 1 of the same thread is not, and one unread message is
  // enough.
  EXPECT_EQ(list[0]["unread"], true);
  EXPECT_EQ(list[0]["date"], "1970-01-01T00:00:02.000Z");
  EXPECT_EQ(list[1]["direction"], "out");
  EXPECT_EQ(list[1]["unread"], false);
}

TEST_F(SmsModelTest, ThreadListsMessagesOldestFirstMarksReadAndAsksThePhone) {
  // Delivered newest first on purpose: the order checked below comes from the model's sorting by
  // date, not from the packet.
  messages({sms(2, "+1", "second", 2000, 2, 1), sms(1, "+1", "first", 1000, 1, 0)});
  auto t = body_of(model.thread("+1", 100, kNow));
  ASSERT_EQ(t["messages"].size(), 2u);
  EXPECT_EQ(t["messages"][0]["body"], "first");
  EXPECT_EQ(t["messages"][0]["direction"], "in");
  EXPECT_EQ(t["messages"][0]["id"], "1");
  EXPECT_EQ(t["messages"][1]["direction"], "out");
  // Message 1 arrived unread, so this shows that opening the thread above marked it.
  EXPECT_EQ(body_of(model.conversations())[0]["unread"], false);
  auto asked = sent("kdeconnect.sms.request_conversation");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, (nlohmann::json{{"threadID", 7}, {"numberToRequest", 100}}));
  model.thread("+1", 100,
               kNow + std::chrono::seconds(2));  // the page polls every 2 s: not every poll
  EXPECT_EQ(sent("kdeconnect.sms.request_conversation").size(), 1u);
}

// In a group each incoming message lists its own sender first: grouped by address, the group
// split into one conversation per sender and took over the senders' private conversations.
TEST_F(SmsModelTest, GroupMessagesAreOneConversationAndARepliesGoesToEveryone) {
  // A private conversation with one member of the group, in place before the group arrives, to
  // show that the two are not merged.
  messages({sms(1, kAnn, "Just us", 1000, 1, 1, 7)});
  from_fixture("sms_group_thread");
  auto list = body_of(model.conversations());
  ASSERT_EQ(list.size(), 2u) << list;
  auto group = list[0];
  EXPECT_EQ(group["id"], "phone1/42");
  EXPECT_EQ(group["contact_name"], std::string(kAnn) + ", " + kBob + ", " + kCleo);
  EXPECT_EQ(group["participants"].size(), 3u);
  EXPECT_EQ(group["last_message"], "Count me in");
  EXPECT_EQ(list[1]["id"], "phone1/7");
  EXPECT_EQ(list[1]["last_message"], "Just us");
  EXPECT_EQ(list[1]["participants"], (nlohmann::json{{{"address", kAnn}, {"name", kAnn}}}));

  auto thread = body_of(model.thread("phone1/42", 100, kNow));
  ASSERT_EQ(thread["messages"].size(), 3u);
  std::vector<std::string> senders;
  // The sender is given only for incoming group messages; the default "" would show up in the
  // comparison if one lacked it.
  for (const auto& m : thread["messages"]) senders.push_back(m.value("sender", ""));
  EXPECT_EQ(senders, (std::vector<std::string>{kAnn, kBob, kCleo}));
  // The private conversation stays private: found by its address, only its own message.
  EXPECT_EQ(body_of(model.thread(kAnn, 100, kNow))["messages"].size(), 1u);

  // The openings above sent requests for their newest pages; clearing the record leaves only what
  // the send causes.
  port.sent.clear();
  ASSERT_TRUE(
      model.send({{"id", "phone1/42"}, {"body", "On my way"}, {"device_id", "phone1"}}, kNow).ok());
  auto sends = sent("kdeconnect.sms.request");
  ASSERT_EQ(sends.size(), 1u);
  // All three participants are addressed although the call names only the conversation, and the
  // SIM comes from the messages already kept.
  EXPECT_EQ(sends[0].body,
            (nlohmann::json{
                {"version", 2},
                {"addresses", {{{"address", kAnn}}, {{"address", kBob}}, {{"address", kCleo}}}},
                {"messageBody", "On my way"},
                {"subID", 1}}));
  // The echo of our own message is already in the thread, as its newest entry, before the phone
  // has reported anything.
  EXPECT_EQ(body_of(model.thread("phone1/42", 100, kNow))["messages"].back()["status"], "sending");
  EXPECT_EQ(
      outcome(model.send({{"id", "phone1/99"}, {"body", "x"}, {"device_id", "phone1"}}, kNow)),
      "not_found");
}

// The messages arrive before the card, so the names must be looked up when an answer is built and
// not stored with the messages.
TEST_F(SmsModelTest, GroupSendersAreNamedFromTheContacts) {
  from_fixture("sms_group_thread");
  model.on_packet(
      "phone1", "kdeconnect.contacts.response_vcards",
      {{"uids", {"1"}}, {"1", "BEGIN:VCARD\r\nFN:Bob Stone\r\nTEL:+15550102\r\nEND:VCARD"}}, kNow);
  EXPECT_EQ(convo_with(std::string(kAnn) + ", Bob Stone, " + kCleo)["participants"][1]["name"],
            "Bob Stone");
  auto thread = body_of(model.thread("phone1/42", 100, kNow));
  EXPECT_EQ(thread["messages"][1]["sender_name"], "Bob Stone");
}

// Follows one picture through its states: remote, requested, saved, and failed after a second
// request whose file is too big.
TEST_F(SmsModelTest, PicturesShowTheirThumbnailAndTheFullPictureIsAskedForOnRequest) {
  from_fixture("sms_mms_thumbnail");
  auto thread = body_of(model.thread(kAnn, 100, kNow));
  ASSERT_EQ(thread["messages"].size(), 1u);
  auto att = thread["messages"][0]["attachments"];
  ASSERT_EQ(att.size(), 1u) << thread;
  std::string thumb = att[0]["thumbnail"];
  // A substring test for position 0, so the data URL must start this way. The next check makes
  // sure that no line break of the encoded text is left in it.
  EXPECT_EQ(thumb.rfind("data:image/jpeg;base64,/9j/", 0), 0u) << thumb.substr(0, 40);
  EXPECT_EQ(thumb.find('\n'), std::string::npos);
  EXPECT_EQ(att[0]["state"], "remote");

  nlohmann::json ask{{"id", "phone1/7"}, {"message_id", "9001"}, {"part_id", 311}};
  ASSERT_EQ(outcome(model.request_attachment(ask, kNow)), "ok");
  auto asked = sent("kdeconnect.sms.request_attachment");
  ASSERT_EQ(asked.size(), 1u);
  // The phone's own name for the file. It is the key by which an offered file is matched to the
  // request, so the offers below must repeat it exactly.
  const std::string uid = "PART_1797334900000_IMG_0042.jpg";
  EXPECT_EQ(asked[0].body, (nlohmann::json{{"part_id", 311}, {"unique_identifier", uid}}));
  EXPECT_EQ(body_of(model.thread(kAnn, 100, kNow))["messages"][0]["attachments"][0]["state"],
            "requested");
  // Only what was asked for, from the phone asked, of an announced and allowed size.
  EXPECT_FALSE(model.attachment_offered("phone1", {{"filename", "other.jpg"}}, 1000));
  // The right file name from the wrong phone: requests are kept per device, so phone2 cannot
  // answer one made to phone1.
  EXPECT_FALSE(model.attachment_offered("phone2", {{"filename", uid}}, 1000));
  EXPECT_EQ(model.attachment_offered("phone1", {{"filename", uid}}, 1000), uid);
  model.attachment_done("phone1", uid, std::filesystem::path("/dl/IMG_0042.jpg"), "");
  auto saved = body_of(model.thread(kAnn, 100, kNow))["messages"][0]["attachments"][0];
  EXPECT_EQ(saved["state"], "saved");
  // The saved name is the last part of the path passed to attachment_done, not the identifier the
  // phone used.
  EXPECT_EQ(saved["saved_name"], "IMG_0042.jpg");
  // Reported again by the phone, it stays saved; asked again, a too big one fails.
  from_fixture("sms_mms_thumbnail");
  ASSERT_EQ(outcome(model.request_attachment(ask, kNow)), "ok");
  // One byte above the limit. The refusal also marks the attachment as failed, which the next
  // check reads back.
  EXPECT_FALSE(model.attachment_offered("phone1", {{"filename", uid}},
                                        static_cast<std::int64_t>(SmsModel::kAttachmentBytes) + 1));
  EXPECT_EQ(body_of(model.thread(kAnn, 100, kNow))["messages"][0]["attachments"][0]["state"],
            "failed");
  // Conversation and message exist but the part does not, so this must be told apart from a
  // request that can be sent.
  EXPECT_EQ(outcome(model.request_attachment(
                {{"id", "phone1/7"}, {"message_id", "9001"}, {"part_id", 5}}, kNow)),
            "not_found");
}

TEST_F(SmsModelTest, AFailedMessageShowsAsFailed) {
  from_fixture("sms_failed_message");
  auto m = body_of(model.thread(kAnn, 100, kNow))["messages"][0];
  EXPECT_EQ(m["direction"], "out");
  EXPECT_EQ(m["status"], "failed");
  EXPECT_EQ(body_of(model.conversations())[0]["status"], "failed");
}

// One encoded thumbnail and the beginning of the data URL it should give. Comparing only the
// beginning keeps the expected values short.
struct ThumbnailCase {
  const char* name;
  std::string encoded;
  const char* data_url_start;  // "" when refused
};
class SmsThumbnailTest : public testing::TestWithParam<ThumbnailCase> {};
TEST_P(SmsThumbnailTest, OnlyBoundedJpegAndPngPictures) {
  std::string url = thumbnail_data_url(GetParam().encoded);
  EXPECT_EQ(url.substr(0, std::string(GetParam().data_url_start).size()),
            GetParam().data_url_start);
  // An empty expected start matches any string in the comparison above, so refused pictures need
  // this separate check that nothing at all came back.
  if (std::string(GetParam().data_url_start).empty()) {
    EXPECT_EQ(url, "");
  }
}
// The refused cases cover other picture types, characters outside base64 behind a valid JPEG
// start, no data, and a JPEG start followed by 200 KiB of text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmsThumbnailTest,
    testing::Values(ThumbnailCase{"jpeg_in_lines", "/9j/4AAQ\nSkZJRg==\n",
                                  "data:image/jpeg;base64,/9j/4AAQSkZJRg=="},
                    ThumbnailCase{"png", "iVBORw0KGgoAAAANSUhEUg==", "data:image/png;base64,iVBOR"},
                    ThumbnailCase{"gif", "R0lGODlhAQABAAAAACw=", ""},
                    ThumbnailCase{"svg_text", "PHN2Zz48L3N2Zz4=", ""},
                    ThumbnailCase{"not_base64", "/9j/\"<script>", ""},
                    ThumbnailCase{"empty", "", ""},
                    ThumbnailCase{"too_big", "/9j/" + std::string(200 * 1024, 'A'), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A long thread comes in pages: one request without a limit could pass the link's line limit.
TEST_F(SmsModelTest, LongThreadsComeInPagesUntilThePhoneHasNoOlder) {
  // Makes consecutive messages 10 ms apart, so id 500 has the date 105000. A lower id is an older
  // message, which lets the ids show where pages overlap.
  auto page = [](int from_id, int count) {
    std::vector<nlohmann::json> out;
    for (int i = 0; i < count; ++i)
      out.push_back(sms(from_id + i, "+1", "m", 100000 + (from_id + i) * 10, 1, 1, 9));
    return out;
  };
  messages(page(500, 100));  // the newest page: ids 500..599
  auto t = body_of(model.thread("phone1/9", 100, kNow));
  EXPECT_EQ(sent("kdeconnect.sms.request_conversation")[0].body,
            (nlohmann::json{{"threadID", 9}, {"numberToRequest", 100}}));
  // 100 messages are kept, a full page, so the phone may have more. With 99 the thread would count
  // as whole.
  EXPECT_EQ(t["has_older"], true);
  ASSERT_EQ(outcome(model.older({{"id", "phone1/9"}}, kNow)), "ok");
  auto asked = sent("kdeconnect.sms.request_conversation");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].body, (nlohmann::json{{"threadID", 9},
                                           {"rangeStartTimestamp", 100000 + 500 * 10},
                                           {"numberToRequest", 100}}));
  // Asked once until answered.
  EXPECT_EQ(body_of(model.older({{"id", "phone1/9"}}, kNow))["pending"], true);
  EXPECT_EQ(body_of(model.thread("phone1/9", 100, kNow))["loading_older"], true);
  // The phone's answer repeats the message at the date asked from.
  auto older = page(401, 100);
  messages(older);
  t = body_of(model.thread("phone1/9", 300, kNow));
  EXPECT_EQ(t["stored"], 199);
  EXPECT_EQ(t["messages"].size(), 199u);
  EXPECT_EQ(t["has_older"], true);
  EXPECT_EQ(t["loading_older"], false);
  EXPECT_EQ(body_of(model.thread("phone1/9", 50, kNow))["messages"].size(), 50u);
  ASSERT_EQ(body_of(model.older({{"id", "phone1/9"}}, kNow))["requested"], true);
  // Ids 380 to 401, again overlapping by one. 22 messages are fewer than the 100 asked for, which
  // ends the paging.
  messages(page(380, 22));  // a short page: the start of the thread
  EXPECT_EQ(body_of(model.thread("phone1/9", 1000, kNow))["has_older"], false);
  EXPECT_EQ(body_of(model.older({{"id", "phone1/9"}}, kNow))["requested"], false);
  // One request from the first opening and two from older(). The later openings fall within the 30
  // s interval, and the last call to older() is refused before sending.
  EXPECT_EQ(sent("kdeconnect.sms.request_conversation").size(), 3u);
}

TEST_F(SmsModelTest, AnEmptyAnswerEndsTheOlderPages) {
  std::vector<nlohmann::json> newest;
  // Exactly one full page, so has_older would be true if the empty packet did not settle the
  // request.
  for (int i = 0; i < 100; ++i) newest.push_back(sms(i, "+1", "m", 5000 + i, 1, 1, 9));
  messages(newest);
  ASSERT_EQ(body_of(model.older({{"id", "phone1/9"}}, kNow))["requested"], true);
  messages({});
  EXPECT_EQ(body_of(model.thread("phone1/9", 100, kNow))["has_older"], false);
}

TEST_F(SmsModelTest, UnknownAddressHasAnEmptyThread) {
  // Not an error: a client can open an address before any message was exchanged with it, and gets
  // an empty list.
  EXPECT_EQ(body_of(model.thread("+999", 100, kNow))["messages"], nlohmann::json::array());
}

TEST_F(SmsModelTest, RepeatedPushesDoNotDuplicate) {
  messages({sms(1, "+1", "hi", 1000, 1, 0)});
  // The same id again, now read: the newer report replaces the kept message and is not added
  // beside it.
  messages({sms(1, "+1", "hi", 1000, 1, 1)});
  EXPECT_EQ(body_of(model.thread("+1", 100, kNow))["messages"].size(), 1u);
}

TEST_F(SmsModelTest, SendGoesToThePhoneAndEchoesUntilThePhoneReportsIt) {
  Answer a = model.send({{"address", "+1"}, {"body", "on my way"}, {"device_id", "phone1"}}, kNow);
  ASSERT_EQ(outcome(a), "ok") << body_of(a);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].type, "kdeconnect.sms.request");
  // No subID, as nothing is known yet about the SIM this conversation uses.
  EXPECT_EQ(port.sent[0].body, (nlohmann::json{{"version", 2},
                                               {"addresses", {{{"address", "+1"}}}},
                                               {"messageBody", "on my way"}}));
  EXPECT_EQ(body_of(model.thread("+1", 100, kNow))["messages"][0]["body"], "on my way");
  // The phone reports the sent text under its own id and thread 7, with a slightly later date. The
  // echo must give way, so one message with id 40 remains.
  messages({sms(40, "+1", "on my way", to_ms(kNow) + 5, 2, 1)});
  auto thread = body_of(model.thread("+1", 100, kNow))["messages"];
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["id"], "40");
}

// Two conversations that differ in whether a message names a SIM. The first reply goes through SIM
// 3, and the second leaves the choice out of the packet.
TEST_F(SmsModelTest, SendGoesThroughTheSimTheConversationUsed) {
  auto with_sim = sms(1, "+1", "hi", 1000, 1, 0);
  with_sim["sub_id"] = 3;
  messages({with_sim, sms(2, "+2", "yo", 1000, 1, 0, 8)});
  ASSERT_TRUE(model.send({{"address", "+1"}, {"body", "a"}, {"device_id", "phone1"}}, kNow).ok());
  ASSERT_TRUE(model.send({{"address", "+2"}, {"body", "b"}, {"device_id", "phone1"}}, kNow).ok());
  auto sends = sent("kdeconnect.sms.request");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body["subID"], 3);
  EXPECT_FALSE(sends[1].body.contains("subID"));
}

TEST_F(SmsModelTest, ContactNamesFromThePhonesCardsNameConversations) {
  messages({sms(1, "+49 151 2345678", "hi", 1000, 1, 0), sms(2, "+15550002", "yo", 900, 1, 0, 8)});
  // The arrival of messages alone caused this request; nothing else in the test asks for contacts.
  ASSERT_EQ(sent("kdeconnect.contacts.request_all_uids_timestamps").size(), 1u);
  model.on_packet("phone1", "kdeconnect.contacts.response_uids_timestamps",
                  {{"uids", {"11", "12"}}, {"11", 5}, {"12", 6}}, kNow);
  auto cards = sent("kdeconnect.contacts.request_vcards_by_uid");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].body["uids"], (nlohmann::json{"11", "12"}));
  // The card is made difficult: an escaped comma in the name, and a number in national form folded
  // over two lines, which still has to match the international number of the conversation.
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
  messages({sms(3, "+15550002", "again", 2000, 1, 0, 8)});
  EXPECT_EQ(sent("kdeconnect.contacts.request_all_uids_timestamps").size(), 1u);
}

// A request body with the kind of refusal and the exact message the client should get.
struct SendCase {
  nlohmann::json body;
  const char* outcome;
  const char* detail;
};
// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SmsSendErrorTest : public SmsModelTest, public testing::WithParamInterface<SendCase> {};
TEST_P(SmsSendErrorTest, Refuses) {
  Answer a = model.send(GetParam().body, kNow);
  EXPECT_EQ(outcome(a), GetParam().outcome);
  EXPECT_EQ(body_of(a)["detail"], GetParam().detail);
  // Each of these cases must be refused before a packet leaves, or the text could go out although
  // the client was told it did not.
  EXPECT_TRUE(port.sent.empty());
}
// The last three separate cases that look alike: a null device is well formed but leaves no phone
// to use, phone2 is known but not connected, and phone3 lacks the packet type needed.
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
  // The result counts phones asked, not packets: phone1 gets two packets, one for conversations
  // and one for contacts, and counts once.
  EXPECT_EQ(body_of(model.refresh(kNow))["requested"], 1);
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0].device_id, "phone1");
  EXPECT_EQ(port.sent[0].type, "kdeconnect.sms.request_conversations");
  EXPECT_EQ(port.sent[1].type, "kdeconnect.contacts.request_all_uids_timestamps");
}

// Uses a plain TEST because the fixture would add its standard phones to the port.
TEST(SmsModelNoPhone, RefreshWithoutPhonesIsAConflict) {
  RecordingPhonePort port;
  SmsModel model{port};
  EXPECT_EQ(outcome(model.refresh(kNow)), "conflict");
}

// A phone decides how long its texts are: what is kept is cut between characters, and a message
// named by an address too long to send back to the phone is ignored.
TEST_F(SmsModelTest, KeepsBoundedTextsOfAPhone) {
  // One single-byte character followed by three-byte ones, more than a megabyte in all. The odd
  // start shifts the character borders, so a cut made at a round number of bytes would be likely
  // to split one.
  std::string body = "a";
  while (body.size() < (1u << 20)) body += "\u20AC";
  std::string name = "N";
  while (name.size() < (1u << 20)) name += "\u00E9";
  // One byte over the limit, the shortest address that must cause its message to be ignored.
  const std::string long_address(SmsModel::kMaxAddressBytes + 1, '5');
  messages({sms(1, "+15550001", body.c_str(), 1000, 1, 0),
            sms(2, long_address.c_str(), "lost", 2000, 1, 0)});
  model.on_packet("phone1", "kdeconnect.contacts.response_vcards",
                  {{"11", "BEGIN:VCARD\r\nFN:" + name + "\r\nTEL:+15550001\r\nEND:VCARD"}}, kNow);
  auto list = body_of(model.conversations());
  ASSERT_EQ(list.size(), 1u);
  const std::string shown = list[0]["last_message"];
  // The first character takes 1 byte and the other kMaxBodyChars - 1 take 3 each, so this is
  // exactly kMaxBodyChars whole characters plus the ellipsis. The name below is counted the same
  // way with 2 bytes each.
  EXPECT_EQ(shown, body.substr(0, 1 + 3 * (SmsModel::kMaxBodyChars - 1)) + "\u2026");
  const std::string contact = list[0]["contact_name"];
  EXPECT_EQ(contact, name.substr(0, 1 + 2 * (ContactBook::kMaxNameChars - 1)) + "\u2026");
}

}  // namespace
}  // namespace halcyra::features
