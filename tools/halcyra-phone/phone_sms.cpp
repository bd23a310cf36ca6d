/*
 * Plays the phone's text messages and address book from memory. Script commands fill `messages_`,
 * `contacts_` and `attachment_files_`, and packets from the desktop are answered out of those
 * three. New texts, whether scripted or sent at the desktop's request, go through `store`, which
 * fills absent fields, appends the message and pushes it over the link. Only the long-thread
 * command appends directly, so its messages stay unannounced until asked for. Thread numbers are
 * derived from the messages already held, so the order in which messages are stored decides them.
 */
#include "phone_sms.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace halcyra::phone {

namespace {
constexpr const char* kMessages = "kdeconnect.sms.messages";

// Android's vCard 2.1 writer: a value beyond ASCII is written QUOTED-PRINTABLE, every byte as
// =XX, with a soft line break ("=" at the end of the line) before a line grows past 76.
std::string quoted_printable(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  int column = 0;
  // Going through unsigned char matters: where char is signed, a byte such as 0xC3 would be
  // negative and the shift would index outside `kHex`. The two UTF-8 bytes C3 A9 come out as
  // "=C3=A9".
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    out += '=';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    column += 3;
    // Each byte adds 3 columns, so the test first holds at 69, after 23 bytes; with the closing
    // "=" the piece is 70 characters long. The break falls between whole =XX groups and never
    // splits one.
    if (column >= 67) {
      out += "=\r\n";
      column = 0;
    }
  }
  return out;
}

bool ascii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The card the stock app sends for a contact: what Android's contacts provider exports
// (vCard 2.1), with the app's own id and timestamp lines added.
std::string vcard(const std::string& uid, const std::string& name, const std::string& number) {
  // The last space divides the name: "Ada King Lovelace" gives family "Lovelace" and given "Ada
  // King". A name of one word becomes the family name and leaves the given name empty.
  auto space = name.rfind(' ');
  std::string family = space == std::string::npos ? name : name.substr(space + 1);
  std::string given = space == std::string::npos ? "" : name.substr(0, space);
  std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
  // The whole name is tested, so N and FN use the same form: one accented letter in the given name
  // also gets the plain family name encoded.
  if (ascii(name)) {
    card += "N:" + family + ";" + given + ";;;\r\nFN:" + name + "\r\n";
  } else {
    const std::string qp = ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:";
    card += "N" + qp + quoted_printable(family) + ";" + quoted_printable(given) + ";;;\r\n";
    card += "FN" + qp + quoted_printable(name) + "\r\n";
  }
  card += "TEL;CELL:" + number + "\r\n";
  card += "X-KDECONNECT-ID-DEV-halcyra-phone:" + uid + "\r\nX-KDECONNECT-TIMESTAMP:1\r\n";
  return card + "END:VCARD\r\n";
}

// Base64 as Android writes it, in lines; nothing when it is not base64.
std::optional<std::string> decode_base64(const std::string& text) {
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r') compact.push_back(c);
  // Base64 without its line ends comes in groups of four characters, so any other length is
  // refused here, as is empty input.
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  std::string out(compact.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(compact.data()),
                          static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that "=" stands for as decoded zeros, so they have to be cut
  // off again. "TWE=" gives n = 3 and padding 1, leaving the two bytes "Ma".
  std::size_t padding = compact.ends_with("==") ? 2 : compact.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Wall clock time in milliseconds since the epoch, the unit of a message's `date`; a steady clock
// would not give a calendar date.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// `on_packet` has a branch for each type listed here, so the two must change together.
std::vector<std::string> PhoneSms::incoming() const {
  return {"kdeconnect.sms.request",
          "kdeconnect.sms.request_conversations",
          "kdeconnect.sms.request_conversation",
          "kdeconnect.sms.request_attachment",
          "kdeconnect.contacts.request_all_uids_timestamps",
          "kdeconnect.contacts.request_vcards_by_uid"};
}

std::vector<std::string> PhoneSms::outgoing() const {
  return {kMessages, "kdeconnect.sms.attachment_file",
          "kdeconnect.contacts.response_uids_timestamps", "kdeconnect.contacts.response_vcards"};
}

bool PhoneSms::push(const std::vector<nlohmann::json>& messages) {
  return link_.send(kMessages, {{"version", 2}, {"messages", messages}});
}

// Sorted, so that two lists with the same addresses compare equal whatever their order. Entries
// without a string "address" are skipped, and duplicates are kept, so a list naming one address
// twice is a different set from one naming it once.
std::vector<std::string> PhoneSms::participants(const nlohmann::json& message) {
  std::vector<std::string> out;
  for (const auto& a : message.value("addresses", nlohmann::json::array()))
    if (a.is_object() && a.contains("address") && a["address"].is_string())
      out.push_back(a["address"]);
  std::sort(out.begin(), out.end());
  return out;
}

// Like the phone's database: one thread per set of participants.
std::int64_t PhoneSms::thread_for(const std::vector<std::string>& addresses) {
  auto wanted = addresses;
  std::sort(wanted.begin(), wanted.end());
  for (const auto& m : messages_)
    if (participants(m) == wanted) return m.value("thread_id", std::int64_t{0});
  // No stored message has these participants, so a number above those in use is taken: threads 3
  // and 7 lead to 8, and an empty store to 1.
  std::int64_t highest = 0;
  for (const auto& m : messages_)
    highest = std::max(highest, m.value("thread_id", std::int64_t{0}));
  return highest + 1;
}

bool PhoneSms::store(nlohmann::json m, std::string& error) {
  // `contains` is false for JSON that is not an object, so such input ends here too, before the
  // writes by key below.
  if (!m.contains("addresses") || !m["addresses"].is_array() || m["addresses"].empty()) {
    error = "the message needs \"addresses\"";
    return false;
  }
  if (!m.contains("_id")) m["_id"] = next_id_++;
  if (!m.contains("date")) m["date"] = now_ms();
  // The thread has to be found before the message is appended. Once in `messages_` without a
  // thread_id, it would match its own participants and get 0.
  if (!m.contains("thread_id")) m["thread_id"] = thread_for(participants(m));
  if (!m.contains("type")) m["type"] = 1;
  if (!m.contains("read")) m["read"] = 0;
  if (!m.contains("event")) m["event"] = m["addresses"].size() > 1 ? 3 : 1;
  messages_.push_back(m);
  // Pushed only while linked; stored either way for later requests.
  push({m});
  return true;
}

// As the app's request handler: the thread's newest `numberToRequest` messages (all without
// it), or with `rangeStartTimestamp` those dated up to it, in one packet, newest first.
void PhoneSms::answer_thread(const nlohmann::json& body) {
  auto thread = body.value("threadID", std::int64_t{-1});
  auto from = body.value("rangeStartTimestamp", std::int64_t{-1});
  auto count = body.value("numberToRequest", std::int64_t{-1});
  // Pointers into `messages_`, which hold only as long as nothing is appended; they are copied out
  // before the push.
  std::vector<const nlohmann::json*> in_thread;
  for (const auto& m : messages_)
    if (m.value("thread_id", std::int64_t{0}) == thread &&
        (from < 0 || m.value("date", std::int64_t{0}) <= from))
      in_thread.push_back(&m);
  // The sort has to come before the cut below, since messages are kept in arrival order and a
  // script may give them any date. With dates 100, 200 and 300, a range start of 200 and a count
  // of 1, the filter leaves 100 and 200 and the cut keeps 200. Messages of equal date stay in
  // arrival order.
  std::stable_sort(in_thread.begin(), in_thread.end(), [](const auto* a, const auto* b) {
    return a->value("date", std::int64_t{0}) > b->value("date", std::int64_t{0});
  });
  if (count >= 0 && in_thread.size() > static_cast<std::size_t>(count))
    in_thread.resize(static_cast<std::size_t>(count));
  std::vector<nlohmann::json> out;
  for (const auto* m : in_thread) out.push_back(*m);
  // A thread without matching messages is still answered, with a count of 0 and an empty list.
  link_.emit("sms-thread-sent " + std::to_string(thread) + " " + std::to_string(out.size()));
  push(out);
}

// The full picture of a message's part: the file given with sms-attachment, else the
// thumbnail's own bytes.
void PhoneSms::answer_attachment(const nlohmann::json& body) {
  std::string uid = body.value("unique_identifier", std::string{});
  auto part = body.value("part_id", std::int64_t{-1});
  std::optional<std::string> data;
  // The file is looked up by the unique identifier alone; part_id counts only in the thumbnail
  // search. A file that cannot be opened leaves `data` unset, so the thumbnail is tried next,
  // while an empty file counts as found.
  if (auto file = attachment_files_.find(uid); file != attachment_files_.end()) {
    std::ifstream in(file->second, std::ios::binary);
    if (in) data = std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto& m : messages_) {
    if (data) break;
    for (const auto& a : m.value("attachments", nlohmann::json::array()))
      if (a.value("unique_identifier", std::string{}) == uid &&
          a.value("part_id", std::int64_t{-1}) == part)
        data = decode_base64(a.value("encoded_thumbnail", std::string{}));
  }
  if (!data) {
    link_.emit("sms-attachment-unknown " + uid);
    return;
  }
  // The bytes go over in a shared pointer, so they can outlive this call while the desktop fetches
  // the payload.
  auto error = link_.send_data("kdeconnect.sms.attachment_file", {{"filename", uid}},
                               std::make_shared<const std::string>(std::move(*data)));
  if (!error.empty()) link_.emit("sms-attachment-failed " + uid + " " + error);
}

// True means the type belongs to this feature, even when the answer is empty or the request could
// not be met; false leaves the packet to others.
bool PhoneSms::on_packet(const std::string& type, const nlohmann::json& body) {
  if (type == "kdeconnect.sms.request_conversations") {
    // One packet per thread, each with that thread's newest message.
    std::map<std::int64_t, const nlohmann::json*> newest;
    for (const auto& m : messages_) {
      auto t = m.value("thread_id", std::int64_t{0});
      // With equal dates the later arrival wins, because `<=` lets it replace the earlier one. The
      // count test comes first, since `newest[t]` on a new thread would create a null pointer and
      // then follow it.
      if (!newest.count(t) ||
          newest[t]->value("date", std::int64_t{0}) <= m.value("date", std::int64_t{0}))
        newest[t] = &m;
    }
    for (const auto& [t, m] : newest) push({*m});
    return true;
  }
  if (type == "kdeconnect.sms.request_conversation") {
    answer_thread(body);
    return true;
  }
  if (type == "kdeconnect.sms.request_attachment") {
    answer_attachment(body);
    return true;
  }
  if (type == "kdeconnect.sms.request") {
    link_.emit("sms-send " + body.dump());
    // The app sends the text to every address; its database observer then reports it like any
    // message, in the thread of exactly those participants.
    const auto& addresses = body.value("addresses", nlohmann::json::array());
    // The id, date, thread and event are left for `store` to fill. Type 2 marks a sent text, where
    // `store` would otherwise put 1 for a received one.
    nlohmann::json m{{"addresses", addresses},
                     {"body", body.value("messageBody", std::string{})},
                     {"type", 2},
                     {"read", 1},
                     {"sub_id", body.value("subID", std::int64_t{-1})}};
    std::string error;
    // A refusal by `store` is dropped, as there is no script command to report it to; the
    // "sms-send" event has already gone out by then.
    if (!addresses.empty()) store(m, error);
    return true;
  }
  if (type == "kdeconnect.contacts.request_all_uids_timestamps") {
    nlohmann::json answer{{"uids", nlohmann::json::array()}};
    for (const auto& [uid, c] : contacts_) {
      answer["uids"].push_back(uid);
      // The same constant 1 that `vcard` writes as the card's timestamp line; the two have to
      // agree.
      answer[uid] = 1;
    }
    link_.send("kdeconnect.contacts.response_uids_timestamps", answer);
    return true;
  }
  if (type == "kdeconnect.contacts.request_vcards_by_uid") {
    nlohmann::json answer{{"uids", nlohmann::json::array()}};
    for (const auto& uid : body.value("uids", nlohmann::json::array())) {
      // Unknown uids are left out of the answer. Without the count test, `contacts_[uid]` below
      // would add an empty contact, and without the string test the conversion to a key would
      // throw.
      if (!uid.is_string() || !contacts_.count(uid)) continue;
      const Contact& c = contacts_[uid];
      answer["uids"].push_back(uid);
      answer[uid.get<std::string>()] = vcard(uid.get<std::string>(), c.name, c.number);
    }
    link_.send("kdeconnect.contacts.response_vcards", answer);
    return true;
  }
  return false;
}

// Expects at least one word, and `rest` as the line's text after the first word. True means the
// command was recognised, with any failure in `error`; false means the word, or its number of
// arguments, does not fit here.
bool PhoneSms::command(const std::vector<std::string>& words, const std::string& rest,
                       std::string& error) {
  if (words[0] == "sms-message") {
    nlohmann::json m = json_argument(rest, error);
    if (error.empty()) store(m, error);
    return true;
  }
  if (words[0] == "sms-fixture" && words.size() == 2) {
    // The messages of a real-shaped kdeconnect.sms.messages packet, stored and pushed.
    std::ifstream in(std::filesystem::path(HALCYRA_PHONE_FIXTURES) / (words[1] + ".json"));
    // With exceptions turned off, a file that is absent or malformed yields a discarded value,
    // which the check below reports. The same check limits the name to lowercase letters, digits
    // and underscores, so it cannot lead out of the fixture directory.
    auto packet = nlohmann::json::parse(in, nullptr, false);
    if (words[1].find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos ||
        packet.is_discarded() || !packet.is_object() || packet.value("type", "") != kMessages) {
      error = "no text message fixture named " + words[1];
      return true;
    }
    // Stops at the first message `store` refuses; those before it remain stored and pushed.
    for (const auto& m : packet["body"].value("messages", nlohmann::json::array()))
      if (!store(m, error)) return true;
    return true;
  }
  if (words[0] == "sms-long-thread" && words.size() == 5) {
    // THREAD COUNT ADDRESS BODY_BYTES: a long thread already on the phone (not pushed), one
    // message a second up to now, alternately received and sent.
    std::int64_t thread = 0, count = 0, bytes = 0;
    // The whole word has to be a number: "12x" parses as 12 but leaves `end` short of the word's
    // end, so it is refused.
    auto number = [](const std::string& w, std::int64_t& out) {
      auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
      return ec == std::errc() && end == w.data() + w.size();
    };
    if (!number(words[1], thread) || !number(words[2], count) || !number(words[4], bytes) ||
        count < 1 || count > 100000 || bytes < 0 || bytes > 65536) {
      error = "at most 100000 messages of at most 65536 bytes";
      return true;
    }
    // With a count of 3 the dates are 3, 2 and 1 seconds before now, so the last one appended is
    // the newest.
    std::int64_t start = now_ms() - count * 1000;
    for (std::int64_t i = 0; i < count; ++i) {
      std::string body = "#" + std::to_string(i + 1) + " ";
      // Pads with "x" up to the requested size: 10 bytes give "#1 " and seven "x". A size smaller
      // than the label leaves the label whole, so each body keeps its number.
      body.resize(std::max(body.size(), static_cast<std::size_t>(bytes)), 'x');
      // Skips `store`, which would push each message, so the fields `store` fills in have to be
      // given here.
      messages_.push_back({{"_id", next_id_++},
                           {"thread_id", thread},
                           {"addresses", {{{"address", words[3]}}}},
                           {"body", body},
                           {"date", start + i * 1000},
                           {"type", i % 2 ? 2 : 1},
                           {"read", 1},
                           {"event", 1},
                           {"sub_id", 1}});
    }
    return true;
  }
  // Only the path is kept. The file is opened anew for each request, so it may be written or
  // changed after this command.
  if (words[0] == "sms-attachment" && words.size() == 3) {
    // UNIQUE_IDENTIFIER PATH: the full picture of that part.
    attachment_files_[words[1]] = words[2];
    return true;
  }
  if (words[0] == "contact" && words.size() >= 4) {
    // The name is cut from `rest` rather than joined from words, which keeps its inner spacing.
    // The search starts behind the number: in "u1 +100 Ada  King" it starts at 7, finds "Ada" at 8
    // and takes "Ada  King". Starting at 0 would hit the uid when the name begins with the same
    // text.
    auto name_at = rest.find(words[3], rest.find(words[2]) + words[2].size());
    contacts_[words[1]] = {words[2], rest.substr(name_at)};
    return true;
  }
  return false;
}

}  // namespace halcyra::phone
