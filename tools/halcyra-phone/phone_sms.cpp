#include "phone_sms.h"

#include <chrono>

namespace halcyra::phone {

namespace {
constexpr const char* kMessages = "kdeconnect.sms.messages";

// Android's vCard 2.1 writer: a value beyond ASCII is written QUOTED-PRINTABLE, every byte as
// =XX, with a soft line break ("=" at the end of the line) before a line grows past 76.
std::string quoted_printable(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  int column = 0;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    out += '=';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    column += 3;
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
  auto space = name.rfind(' ');
  std::string family = space == std::string::npos ? name : name.substr(space + 1);
  std::string given = space == std::string::npos ? "" : name.substr(0, space);
  std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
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

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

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

std::int64_t PhoneSms::thread_for(const std::string& address) {
  for (const auto& m : messages_)
    if (m["addresses"][0]["address"] == address) return m.value("thread_id", std::int64_t{0});
  std::int64_t highest = 0;
  for (const auto& m : messages_)
    highest = std::max(highest, m.value("thread_id", std::int64_t{0}));
  return highest + 1;
}

bool PhoneSms::on_packet(const std::string& type, const nlohmann::json& body) {
  if (type == "kdeconnect.sms.request_conversations") {
    // One packet per thread, each with that thread's newest message.
    std::map<std::int64_t, nlohmann::json> newest;
    for (const auto& m : messages_) {
      auto t = m.value("thread_id", std::int64_t{0});
      if (!newest.count(t) || newest[t].value("date", std::int64_t{0}) <= m.value("date", 0LL))
        newest[t] = m;
    }
    for (const auto& [t, m] : newest) push({m});
    return true;
  }
  if (type == "kdeconnect.sms.request_conversation") {
    auto thread = body.value("threadID", std::int64_t{-1});
    std::vector<nlohmann::json> out;
    for (const auto& m : messages_)
      if (m.value("thread_id", std::int64_t{0}) == thread) out.push_back(m);
    push(out);
    return true;
  }
  if (type == "kdeconnect.sms.request") {
    link_.emit("sms-send " + body.dump());
    // The app sends the text; its database observer then reports it like any message.
    const auto& addresses = body.value("addresses", nlohmann::json::array());
    if (!addresses.empty() && addresses[0].contains("address")) {
      std::string address = addresses[0]["address"];
      nlohmann::json m{{"_id", next_id_++},
                       {"thread_id", thread_for(address)},
                       {"addresses", addresses},
                       {"body", body.value("messageBody", std::string{})},
                       {"date", now_ms()},
                       {"type", 2},
                       {"read", 1},
                       {"event", 1},
                       {"sub_id", body.value("subID", std::int64_t{-1})}};
      messages_.push_back(m);
      push({m});
    }
    return true;
  }
  if (type == "kdeconnect.contacts.request_all_uids_timestamps") {
    nlohmann::json answer{{"uids", nlohmann::json::array()}};
    for (const auto& [uid, c] : contacts_) {
      answer["uids"].push_back(uid);
      answer[uid] = 1;
    }
    link_.send("kdeconnect.contacts.response_uids_timestamps", answer);
    return true;
  }
  if (type == "kdeconnect.contacts.request_vcards_by_uid") {
    nlohmann::json answer{{"uids", nlohmann::json::array()}};
    for (const auto& uid : body.value("uids", nlohmann::json::array())) {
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

bool PhoneSms::command(const std::vector<std::string>& words, const std::string& rest,
                       std::string& error) {
  if (words[0] == "sms-message") {
    nlohmann::json m = json_argument(rest, error);
    if (!error.empty()) return true;
    if (!m.contains("addresses") || !m["addresses"].is_array() || m["addresses"].empty()) {
      error = "the message needs \"addresses\"";
      return true;
    }
    if (!m.contains("_id")) m["_id"] = next_id_++;
    if (!m.contains("date")) m["date"] = now_ms();
    if (!m.contains("thread_id"))
      m["thread_id"] = thread_for(m["addresses"][0].value("address", ""));
    if (!m.contains("type")) m["type"] = 1;
    if (!m.contains("read")) m["read"] = 0;
    if (!m.contains("event")) m["event"] = 1;
    messages_.push_back(m);
    // Pushed only while linked; stored either way for later requests.
    push({m});
    return true;
  }
  if (words[0] == "contact" && words.size() >= 4) {
    auto name_at = rest.find(words[3], rest.find(words[2]) + words[2].size());
    contacts_[words[1]] = {words[2], rest.substr(name_at)};
    return true;
  }
  return false;
}

}  // namespace halcyra::phone
