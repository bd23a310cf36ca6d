#include "sms_model.h"

#include <algorithm>

namespace halcyra::features {

namespace {
constexpr std::int64_t kThreadAskIntervalMs = 30000;
constexpr std::int64_t kContactsAskIntervalMs = 10 * 60 * 1000;

// Android message types: 2 sent, 4 outbox, 5 failed, 6 queued are ours; the rest came in.
bool is_outgoing_type(std::int64_t type) {
  return type == 2 || type == 4 || type == 5 || type == 6;
}

std::string first_address(const nlohmann::json& message) {
  if (const auto* list = PacketFields(message).array("addresses")) {
    for (const auto& a : *list) {
      auto addr = phone_key(a, "address", SmsModel::kMaxAddressBytes);
      if (!addr) return {};
      if (!addr->empty()) return *addr;
    }
  }
  return {};
}
}  // namespace

SmsModel::SmsModel(PhonePort& port) : port_(port) {}

void SmsModel::add_message(Thread& thread, Message message) {
  auto& list = thread.messages;
  auto same = std::find_if(list.begin(), list.end(), [&](const Message& m) {
    return !m.local && m.device_id == message.device_id && m.id == message.id;
  });
  if (same != list.end()) {
    *same = std::move(message);
  } else {
    if (message.out) {
      // The phone now reports a message we echoed locally: the echo has done its job.
      auto echo = std::find_if(list.begin(), list.end(),
                               [&](const Message& m) { return m.local && m.body == message.body; });
      if (echo != list.end()) list.erase(echo);
    }
    list.push_back(std::move(message));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Message& a, const Message& b) { return a.date_ms < b.date_ms; });
  if (list.size() > kMessagesPerThread)
    list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - kMessagesPerThread));
}

void SmsModel::trim_threads() {
  while (threads_.size() > kThreads) {
    auto oldest = threads_.begin();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      std::int64_t a = it->second.messages.empty() ? 0 : it->second.messages.back().date_ms;
      std::int64_t b = oldest->second.messages.empty() ? 0 : oldest->second.messages.back().date_ms;
      if (a < b) oldest = it;
    }
    threads_.erase(oldest);
  }
}

void SmsModel::ask_contacts(const std::string& device_id, Clock::time_point now, bool always) {
  {
    std::lock_guard lock(mutex_);
    auto& asked = contacts_asked_ms_[device_id];
    if (!always && asked != 0 && to_ms(now) - asked < kContactsAskIntervalMs) return;
    asked = to_ms(now);
  }
  auto phone = port_.phone(device_id);
  if (phone && phone->connected && phone->accepts(ContactBook::kAskIdsPacket))
    port_.send_packet(device_id, ContactBook::kAskIdsPacket, nlohmann::json::object());
}

void SmsModel::on_packet(const std::string& device_id, const std::string& type,
                         const nlohmann::json& body, Clock::time_point now) {
  if (type == ContactBook::kIdsPacket || type == ContactBook::kCardsPacket) {
    std::vector<std::string> page;
    {
      std::lock_guard lock(mutex_);
      if (type == ContactBook::kIdsPacket)
        contacts_.set_unasked(device_id, ContactBook::ids_of(body));
      else
        contacts_.add_cards(device_id, body);
      page = contacts_.next_page(device_id);
    }
    auto phone = port_.phone(device_id);
    if (!page.empty() && phone && phone->connected && phone->accepts(ContactBook::kAskCardsPacket))
      port_.send_packet(device_id, ContactBook::kAskCardsPacket, {{"uids", page}});
    return;
  }
  if (type != "kdeconnect.sms.messages" || !body.is_object()) return;
  const auto* list = PacketFields(body).array("messages");
  if (!list) return;
  // Conversations arrived: name them, if the phone shares its contacts.
  ask_contacts(device_id, now, false);
  std::lock_guard lock(mutex_);
  for (const auto& m : *list) {
    if (!m.is_object()) continue;
    std::string address = first_address(m);
    if (address.empty()) continue;
    Message msg;
    msg.device_id = device_id;
    PacketFields fields(m);
    auto id = fields.integer("_id");
    msg.id = id ? std::to_string(*id) : phone_key(m, "_id", kMaxIdBytes).value_or("");
    if (msg.id.empty()) {
      // Appended, not "d" + ...: GCC 12 at -O3 misreads that form as an overlapping copy.
      msg.id = "d";
      msg.id += std::to_string(fields.integer_or("date", 0));
    }
    msg.body = phone_text(m, "body", kMaxBodyChars);
    msg.date_ms = fields.integer("date").value_or(to_ms(now));
    msg.out = is_outgoing_type(fields.integer_or("type", 1));
    msg.sub_id = fields.integer_or("sub_id", -1);
    auto read = fields.integer("read");
    msg.read = msg.out || (read ? *read != 0 : fields.boolean_or("read", false));
    Thread& thread = threads_[address];
    thread.address = address;
    thread.device_id = device_id;
    if (auto tid = fields.integer("thread_id")) thread.phone_thread_id = *tid;
    add_message(thread, std::move(msg));
  }
  trim_threads();
}

Answer SmsModel::conversations() const {
  std::lock_guard lock(mutex_);
  std::vector<const Thread*> threads;
  for (const auto& [address, t] : threads_)
    if (!t.messages.empty()) threads.push_back(&t);
  std::sort(threads.begin(), threads.end(), [](const Thread* a, const Thread* b) {
    return a->messages.back().date_ms > b->messages.back().date_ms;
  });
  nlohmann::json out = nlohmann::json::array();
  for (const Thread* t : threads) {
    const Message& last = t->messages.back();
    bool unread = std::any_of(t->messages.begin(), t->messages.end(),
                              [](const Message& m) { return !m.read; });
    auto name = contacts_.name_for(t->device_id, t->address);
    out.push_back({{"address", t->address},
                   {"contact_name", name ? *name : t->address},
                   {"device_id", t->device_id},
                   {"last_message", last.body},
                   {"direction", last.out ? "out" : "in"},
                   {"date", iso_time_from_ms(last.date_ms)},
                   {"unread", unread}});
  }
  return Answer::ok(std::move(out));
}

Answer SmsModel::thread(const std::string& address, Clock::time_point now) {
  nlohmann::json messages = nlohmann::json::array();
  std::string ask_device;
  std::int64_t ask_thread = -1;
  {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(address);
    if (it != threads_.end()) {
      Thread& t = it->second;
      for (auto& m : t.messages) {
        m.read = true;
        messages.push_back({{"id", m.id},
                            {"body", m.body},
                            {"date", iso_time_from_ms(m.date_ms)},
                            {"direction", m.out ? "out" : "in"}});
      }
      if (t.phone_thread_id >= 0 && to_ms(now) - t.asked_ms >= kThreadAskIntervalMs) {
        t.asked_ms = to_ms(now);
        ask_device = t.device_id;
        ask_thread = t.phone_thread_id;
      }
    }
  }
  if (!ask_device.empty()) {
    auto phone = port_.phone(ask_device);
    if (phone && phone->connected && phone->accepts(kThreadPacket))
      port_.send_packet(ask_device, kThreadPacket, {{"threadID", ask_thread}});
  }
  return Answer::ok({{"address", address}, {"messages", std::move(messages)}});
}

Answer SmsModel::send(const nlohmann::json& body, Clock::time_point now) {
  Answer error;
  auto address = text_field(body, "address", error);
  if (!address) return error;
  auto text = text_field(body, "body", error);
  if (!text) return error;
  auto device_id = nullable_string_field(body, "device_id", error);
  if (!device_id) return error;
  if (!*device_id) return core::conflict("No connected device to send the message from.");
  auto phone = usable_phone(port_, **device_id, kSendPacket, "sending text messages");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;

  nlohmann::json packet{{"version", 2},
                        {"addresses", nlohmann::json::array({{{"address", *address}}})},
                        {"messageBody", *text}};
  {
    // Answer through the SIM the conversation last used; without one the phone picks its default.
    std::lock_guard lock(mutex_);
    auto it = threads_.find(*address);
    if (it != threads_.end() && it->second.device_id == **device_id) {
      const auto& messages = it->second.messages;
      auto known = std::find_if(messages.rbegin(), messages.rend(),
                                [](const Message& m) { return m.sub_id >= 0; });
      if (known != messages.rend()) packet["subID"] = known->sub_id;
    }
  }
  if (!port_.send_packet(**device_id, kSendPacket, packet))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");

  std::lock_guard lock(mutex_);
  Message echo;
  echo.id = "local-" + std::to_string(++local_counter_);
  echo.device_id = **device_id;
  echo.body = valid_utf8(*text);
  echo.date_ms = to_ms(now);
  echo.out = true;
  echo.local = true;
  Thread& thread = threads_[*address];
  thread.address = *address;
  if (thread.device_id.empty()) thread.device_id = **device_id;
  add_message(thread, echo);
  trim_threads();
  return Answer::ok({{"sent", true}, {"id", echo.id}});
}

Answer SmsModel::refresh(Clock::time_point now) {
  int asked = 0;
  for (const PhoneInfo& phone : port_.phones()) {
    if (!phone.connected || !phone.accepts(kListPacket)) continue;
    if (port_.send_packet(phone.id, kListPacket, nlohmann::json::object())) ++asked;
    ask_contacts(phone.id, now, true);
  }
  if (asked == 0) return core::conflict("No connected device supports text messages.");
  return Answer::ok({{"requested", asked}});
}

void SmsModel::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [&](const auto& t) { return t.second.device_id == device_id; });
  contacts_.forget(device_id);
  contacts_asked_ms_.erase(device_id);
}

}  // namespace halcyra::features
