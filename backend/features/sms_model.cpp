/*
 * Keeps the text conversations reported by phones in memory, answers reads from that copy and asks
 * the phones for more. Incoming messages pass through on_packet, which files each with thread_for
 * and add_message, settles a pending page request and then trims. Opening, paging and sending find
 * their conversation under mutex_, then release it before calling the port. Helpers that touch
 * threads_ without locking, such as trim and find_thread, need the caller to hold mutex_. bytes_
 * must stay the sum of the threads' own byte counts, because trim decides by both.
 */
#include "sms_model.h"

#include <algorithm>

namespace halcyra::features {

namespace {
// Least time between two requests for the newest page of one thread, so a client that polls an
// open thread every 2 s causes one request per 30 s, not fifteen.
constexpr std::int64_t kThreadAskIntervalMs = 30000;
constexpr std::int64_t kOlderAskWaitMs = 15000;  // an unanswered page request is asked again
constexpr std::int64_t kContactsAskIntervalMs = 10 * 60 * 1000;

// A message the phone gives no thread is kept with the others to the same addresses.
std::string thread_key(const std::string& device_id, const SmsMessage& m) {
  // Thread 7 of phone1 gives "phone1/7". With no thread, addresses +2 and +1 give
  // "phone1/to:+1,+2,": sorting a copy makes the key independent of their order, and "to:" keeps
  // it apart from the numbered keys.
  if (m.thread_id >= 0) return device_id + "/" + std::to_string(m.thread_id);
  auto sorted = m.addresses;
  std::sort(sorted.begin(), sorted.end());
  std::string key = device_id + "/to:";
  for (const auto& a : sorted) key += a + ",";
  return key;
}

std::string preview(const SmsMessage& m) {
  // Text wins over attachments, and a message with neither gives an empty preview. The rfind call
  // with position 0 is a prefix test, so "image/png" gives "Picture" and "video/mp4" gives
  // "Attachment".
  if (!m.body.empty() || m.attachments.empty()) return m.body;
  return m.attachments.front().mime_type.rfind("image/", 0) == 0 ? "Picture" : "Attachment";
}

// The thumbnail key is present even without a picture, as null, while saved_name and error appear
// only when set. An empty state is reported as "remote".
nlohmann::json attachment_json(const SmsAttachment& a) {
  nlohmann::json out{{"part_id", a.part_id},
                     {"mime_type", a.mime_type},
                     {"thumbnail", nullptr},
                     {"state", a.state.empty() ? std::string("remote") : a.state}};
  if (!a.thumbnail.empty()) out["thumbnail"] = a.thumbnail;
  if (!a.saved_name.empty()) out["saved_name"] = a.saved_name;
  if (!a.error.empty()) out["error"] = a.error;
  return out;
}
}  // namespace

SmsModel::SmsModel(PhonePort& port) : port_(port) {}

// Every removal and insertion here adjusts thread.bytes and bytes_ together, and a message's size
// must be subtracted before its erase. The list stays sorted by date throughout, since other
// methods take front() as the oldest message and back() as the newest.
bool SmsModel::add_message(Thread& thread, SmsMessage message) {
  auto& list = thread.messages;
  for (const auto& a : message.addresses)
    if (std::find(thread.addresses.begin(), thread.addresses.end(), a) == thread.addresses.end() &&
        thread.addresses.size() < sms_limits::kAddresses)
      thread.addresses.push_back(a);
  // Ids are compared only among messages the phone reported; local echoes carry ids of our own
  // making and are matched by text further down.
  auto same = std::find_if(list.begin(), list.end(), [&](const SmsMessage& m) {
    return !m.local && m.device_id == message.device_id && m.id == message.id;
  });
  // Must be decided before the list changes: the erase below invalidates the iterator. A known
  // message is taken out and inserted again, not edited in place, so that a changed date moves it
  // to its right position.
  bool added = same == list.end();
  if (!added) {
    // A picture fetched already stays fetched when the phone reports its message again.
    for (auto& a : message.attachments)
      for (const auto& old : same->attachments)
        if (old.part_id == a.part_id) a.state = old.state, a.saved_name = old.saved_name;
    thread.bytes -= same->bytes();
    bytes_ -= same->bytes();
    list.erase(same);
  } else if (message.out) {
    // The phone now reports a message we echoed locally: the echo has done its job.
    auto echo = std::find_if(list.begin(), list.end(), [&](const SmsMessage& m) {
      return m.local && m.body == message.body;
    });
    // One report removes one echo, the oldest with the same text. If "ok" was sent twice, the
    // first report replaces the first echo and the second stays until its own report comes.
    if (echo != list.end()) {
      thread.bytes -= echo->bytes();
      bytes_ -= echo->bytes();
      list.erase(echo);
    }
  }
  thread.bytes += message.bytes();
  bytes_ += message.bytes();
  // upper_bound places a message after those with an equal date, so messages of the same
  // millisecond keep their order of arrival.
  auto at =
      std::upper_bound(list.begin(), list.end(), message.date_ms,
                       [](std::int64_t date, const SmsMessage& m) { return date < m.date_ms; });
  list.insert(at, std::move(message));
  // The oldest go first: with 10001 messages one is dropped, and that can be the message just
  // inserted if it is older than the rest.
  if (list.size() > kMessagesPerThread) {
    std::size_t drop = list.size() - kMessagesPerThread;
    for (std::size_t i = 0; i < drop; ++i)
      thread.bytes -= list[i].bytes(), bytes_ -= list[i].bytes();
    list.erase(list.begin(), list.begin() + static_cast<long>(drop));
  }
  return added;
}

// Brings the model back under both limits, first the number of threads, then the bytes. It can
// erase any thread, so pointers and references into threads_ must not be used after it.
void SmsModel::trim() {
  while (threads_.size() > kThreads) {
    auto oldest = threads_.begin();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      // A thread's age is the date of its newest message, so a long conversation still in use
      // outlives a short, silent one. An empty thread counts as date 0 and goes early.
      std::int64_t a = it->second.messages.empty() ? 0 : it->second.messages.back().date_ms;
      std::int64_t b = oldest->second.messages.empty() ? 0 : oldest->second.messages.back().date_ms;
      if (a < b) oldest = it;
    }
    bytes_ -= oldest->second.bytes;
    threads_.erase(oldest);
  }
  while (bytes_ > kStoredBytes) {
    // While the total is above the limit, the biggest thread has bytes and so at least one
    // message. Each round removes one or more, which makes the loop end: 5 messages lose 2, a
    // single message is dropped along with its thread.
    auto biggest = std::max_element(threads_.begin(), threads_.end(), [](auto& a, auto& b) {
      return a.second.bytes < b.second.bytes;
    });
    auto& list = biggest->second.messages;
    // Its older half goes; the phone still has it, for the next pages asked for.
    std::size_t drop = std::max<std::size_t>(1, list.size() / 2);
    for (std::size_t i = 0; i < drop; ++i) {
      biggest->second.bytes -= list[i].bytes();
      bytes_ -= list[i].bytes();
    }
    list.erase(list.begin(), list.begin() + static_cast<long>(drop));
    // Messages the phone still has were just dropped, so an earlier finding that nothing older
    // exists no longer holds. Left true, it would make older() refuse to fetch them again.
    biggest->second.older_done = false;
    if (list.empty()) threads_.erase(biggest);
  }
}

// Tries the exact key first and then treats the id as an address. Group threads are skipped in
// that second search, so an address does not open a group its owner takes part in. The pointer is
// good only while mutex_ is held and the thread is not erased.
SmsModel::Thread* SmsModel::find_thread(const std::string& id) {
  if (auto it = threads_.find(id); it != threads_.end()) return &it->second;
  // An address: its one-to-one conversation, the newest if several phones have one.
  Thread* found = nullptr;
  for (auto& [key, t] : threads_) {
    if (t.addresses.size() != 1 || t.addresses[0] != id || t.messages.empty()) continue;
    if (!found || found->messages.back().date_ms < t.messages.back().date_ms) found = &t;
  }
  return found;
}

// Finds or creates the thread a message belongs to. The identifying fields are set only on
// creation; add_message fills in the addresses.
SmsModel::Thread& SmsModel::thread_for(const SmsMessage& m) {
  std::string key = thread_key(m.device_id, m);
  auto [it, created] = threads_.try_emplace(key);
  Thread& t = it->second;
  if (created) {
    t.key = key;
    t.device_id = m.device_id;
    t.phone_thread_id = m.thread_id;
    if (m.thread_id >= 0) {
      // Our echoes of a send to these addresses before the phone named their thread.
      SmsMessage bare = m;
      bare.thread_id = -1;
      // A send to +1 may be kept under "phone1/to:+1,"; when the phone reports thread 7 for +1,
      // that entry goes, or the conversation would be listed twice. Erasing another std::map entry
      // leaves the reference t valid.
      if (auto echo = threads_.find(thread_key(m.device_id, bare)); echo != threads_.end()) {
        bytes_ -= echo->second.bytes;
        threads_.erase(echo);
      }
    }
  }
  return t;
}

void SmsModel::ask_contacts(const std::string& device_id, Clock::time_point now, bool always) {
  {
    // The lock covers only the time check and is gone before the port is called. Callers must not
    // hold mutex_ here, as std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    auto& asked = contacts_asked_ms_[device_id];
    // Zero stands for never asked, so the first request for a device passes without waiting.
    if (!always && asked != 0 && to_ms(now) - asked < kContactsAskIntervalMs) return;
    asked = to_ms(now);
  }
  auto phone = port_.phone(device_id);
  if (phone && phone->connected && phone->accepts(ContactBook::kAskIdsPacket))
    port_.send_packet(device_id, ContactBook::kAskIdsPacket, nlohmann::json::object());
}

// The phone does not say which request a packet answers. A page of older messages is told by
// its content: only messages of the thread asked for, none newer than the date asked from. A
// short page, one that brings nothing new, or an empty packet means there is nothing older.
void SmsModel::take_page_answer(const std::string& device_id, const std::vector<SmsMessage>& page,
                                std::size_t added) {
  for (auto& entry : threads_) {
    // Not a structured binding: clang 14, which builds the fuzzers, cannot capture one.
    Thread& t = entry.second;
    if (t.device_id != device_id || t.older_asked_ms == 0) continue;
    // all_of is true for an empty page, which is how an empty packet settles a request. A pushed
    // new message is newer than older_from_ms, so it does not pass for the answer.
    bool answers = std::all_of(page.begin(), page.end(), [&](const SmsMessage& m) {
      return m.thread_id == t.phone_thread_id && m.date_ms <= t.older_from_ms;
    });
    if (!answers) continue;
    t.older_asked_ms = 0;
    // Of a page of 100 that repeats the message at the date asked from, 99 are new and more may
    // follow. A page of 22, or one with nothing new, ends the paging.
    if (page.size() < kPageSize || added == 0) t.older_done = true;
    return;
  }
}

void SmsModel::on_packet(const std::string& device_id, const std::string& type,
                         const nlohmann::json& body, Clock::time_point now) {
  if (type == ContactBook::kIdsPacket || type == ContactBook::kCardsPacket) {
    // Contacts come in steps: the id list fills a queue, next_page takes a batch from it, and each
    // cards packet that arrives triggers the next batch until the queue yields none. The batch is
    // taken under the lock and sent after it.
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
  if (type != kMessagesPacket || !body.is_object()) return;
  const auto* list = PacketFields(body).array("messages");
  if (!list) return;
  std::vector<SmsMessage> page;
  for (const auto& m : *list)
    if (auto msg = read_sms_message(device_id, m, to_ms(now))) page.push_back(std::move(*msg));
  // Conversations arrived: name them, if the phone shares its contacts.
  if (!page.empty()) ask_contacts(device_id, now, false);
  // Filing, settling the page request and trimming happen under one lock, so readers do not see a
  // half-filed page.
  std::lock_guard lock(mutex_);
  std::size_t added = 0;
  for (auto& msg : page) {
    Thread& thread = thread_for(msg);
    if (add_message(thread, msg)) ++added;
  }
  // Has to follow the loop, which counts the new messages, and precede trim: trim clears
  // older_done on threads it cuts, and the reverse order could set it again.
  take_page_answer(device_id, page, added);
  trim();
}

std::string SmsModel::display_name(const Thread& t) const {
  std::string out;
  for (const auto& a : t.addresses) {
    auto name = contacts_.name_for(t.device_id, a);
    if (!out.empty()) out += ", ";
    out += name ? *name : a;
  }
  return out;
}

nlohmann::json SmsModel::participants(const Thread& t) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : t.addresses) {
    auto name = contacts_.name_for(t.device_id, a);
    out.push_back({{"address", a}, {"name", name ? *name : a}});
  }
  return out;
}

Answer SmsModel::conversations() const {
  std::lock_guard lock(mutex_);
  // These pointers lead into threads_ and are valid because the lock is held to the end. Empty
  // threads are left out since the sort and the answer both call back().
  std::vector<const Thread*> threads;
  for (const auto& [key, t] : threads_)
    if (!t.messages.empty()) threads.push_back(&t);
  std::sort(threads.begin(), threads.end(), [](const Thread* a, const Thread* b) {
    return a->messages.back().date_ms > b->messages.back().date_ms;
  });
  nlohmann::json out = nlohmann::json::array();
  for (const Thread* t : threads) {
    const SmsMessage& last = t->messages.back();
    bool unread = std::any_of(t->messages.begin(), t->messages.end(),
                              [](const SmsMessage& m) { return !m.read; });
    out.push_back({{"id", t->key},
                   {"address", t->addresses.empty() ? std::string() : t->addresses.front()},
                   {"participants", participants(*t)},
                   {"contact_name", display_name(*t)},
                   {"device_id", t->device_id},
                   {"last_message", preview(last)},
                   {"direction", last.out ? "out" : "in"},
                   {"status", last.status()},
                   {"date", iso_time_from_ms(last.date_ms)},
                   {"unread", unread}});
  }
  return Answer::ok(std::move(out));
}

Answer SmsModel::thread(const std::string& id, std::size_t limit, Clock::time_point now) {
  // A limit of 0 becomes 1 and 5000 becomes 2000.
  limit = std::clamp<std::size_t>(limit, 1, kShownMessages);
  nlohmann::json out{{"id", id}, {"messages", nlohmann::json::array()}};
  std::string ask_device;
  std::int64_t ask_thread = -1;
  {
    std::lock_guard lock(mutex_);
    Thread* t = find_thread(id);
    if (!t)
      return Answer::ok({{"id", id},
                         {"address", id},
                         {"messages", nlohmann::json::array()},
                         {"stored", 0},
                         {"has_older", false}});
    bool group = t->addresses.size() > 1;
    // With 199 messages and a limit of 50, first is 149 and the last 50 are shown. The loop still
    // visits the others, because opening marks the whole thread as read.
    std::size_t first = t->messages.size() > limit ? t->messages.size() - limit : 0;
    auto& messages = out["messages"];
    for (std::size_t i = 0; i < t->messages.size(); ++i) {
      auto& m = t->messages[i];
      m.read = true;
      if (i < first) continue;
      nlohmann::json j{{"id", m.id},
                       {"body", m.body},
                       {"date", iso_time_from_ms(m.date_ms)},
                       {"direction", m.out ? "out" : "in"},
                       {"status", m.status()}};
      if (group && !m.out) {
        auto name = contacts_.name_for(t->device_id, m.addresses.front());
        j["sender"] = m.addresses.front();
        j["sender_name"] = name ? *name : m.addresses.front();
      }
      if (!m.attachments.empty()) {
        j["attachments"] = nlohmann::json::array();
        for (const auto& a : m.attachments) j["attachments"].push_back(attachment_json(a));
      }
      messages.push_back(std::move(j));
    }
    out["id"] = t->key;
    out["address"] = t->addresses.empty() ? std::string() : t->addresses.front();
    out["participants"] = participants(*t);
    out["stored"] = t->messages.size();
    // A thread shorter than a page came whole with its newest page.
    out["has_older"] = first > 0 || (!t->older_done && t->messages.size() >= kPageSize &&
                                     t->messages.size() < kMessagesPerThread);
    out["loading_older"] = t->older_asked_ms != 0;
    // Everything the phone has of the thread is kept here.
    out["complete"] = t->older_done || (t->messages.size() < kPageSize && t->asked_ms != 0);
    // asked_ms starts at 0, so the first opening asks at once. Setting it under the lock keeps two
    // simultaneous openings from both asking.
    if (t->phone_thread_id >= 0 && to_ms(now) - t->asked_ms >= kThreadAskIntervalMs) {
      t->asked_ms = to_ms(now);
      ask_device = t->device_id;
      ask_thread = t->phone_thread_id;
    }
  }
  if (!ask_device.empty()) {
    auto phone = port_.phone(ask_device);
    if (phone && phone->connected && phone->accepts(kThreadPacket))
      port_.send_packet(ask_device, kThreadPacket,
                        {{"threadID", ask_thread}, {"numberToRequest", kPageSize}});
  }
  return Answer::ok(std::move(out));
}

Answer SmsModel::older(const nlohmann::json& body, Clock::time_point now) {
  Answer error;
  auto id = text_field(body, "id", error);
  if (!id) return error;
  std::string device;
  nlohmann::json request;
  {
    std::lock_guard lock(mutex_);
    Thread* t = find_thread(*id);
    if (!t || t->messages.empty()) return core::not_found("No such conversation.");
    // Nothing to fetch: the phone has not numbered the thread, it has no older messages, or the
    // thread is full and older ones would be dropped on arrival.
    if (t->phone_thread_id < 0 || t->older_done || t->messages.size() >= kMessagesPerThread)
      return Answer::ok({{"requested", false}});
    if (t->older_asked_ms != 0 && to_ms(now) - t->older_asked_ms < kOlderAskWaitMs)
      return Answer::ok({{"requested", false}, {"pending", true}});
    // The phone answers messages up to and including that date, newest first.
    t->older_from_ms = t->messages.front().date_ms;
    t->older_asked_ms = to_ms(now);
    device = t->device_id;
    request = {{"threadID", t->phone_thread_id},
               {"rangeStartTimestamp", t->older_from_ms},
               {"numberToRequest", kPageSize}};
  }
  auto phone = usable_phone(port_, device, kThreadPacket, "text messages");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  port_.send_packet(device, kThreadPacket, request);
  return Answer::ok({{"requested", true}});
}

Answer SmsModel::send(const nlohmann::json& body, Clock::time_point now) {
  Answer error;
  if (!require_object(body, error)) return error;
  std::optional<std::string> id;
  // A given id takes precedence over an address and must name a kept conversation, while an
  // unknown address starts a new one.
  if (body.contains("id")) {
    id = text_field(body, "id", error);
    if (!id) return error;
  }
  auto address = id ? id : text_field(body, "address", error);
  if (!address) return error;
  auto text = text_field(body, "body", error);
  if (!text) return error;
  // Two levels of optional: the outer one is empty when the field is invalid, the inner one when
  // it is null.
  auto device_id = nullable_string_field(body, "device_id", error);
  if (!device_id) return error;
  if (!*device_id) return core::conflict("No connected device to send the message from.");

  std::string device = **device_id;
  std::vector<std::string> to{*address};
  std::int64_t sub_id = -1;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    if (Thread* t = find_thread(*address)) {
      // The conversation's own phone, to all its participants, through the SIM it last used.
      device = t->device_id;
      to = t->addresses;
      key = t->key;
      // Searched from the newest message back. If no message names a SIM, sub_id stays -1 and the
      // packet carries no subID.
      auto known = std::find_if(t->messages.rbegin(), t->messages.rend(),
                                [](const SmsMessage& m) { return m.sub_id >= 0; });
      if (known != t->messages.rend()) sub_id = known->sub_id;
    } else if (id) {
      return core::not_found("No such conversation.");
    }
  }
  auto phone = usable_phone(port_, device, kSendPacket, "sending text messages");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  nlohmann::json packet{
      {"version", 2}, {"addresses", nlohmann::json::array()}, {"messageBody", *text}};
  for (const auto& a : to) packet["addresses"].push_back({{"address", a}});
  if (sub_id >= 0) packet["subID"] = sub_id;
  if (!port_.send_packet(device, kSendPacket, packet))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");

  // The lock was released for the port call, so the thread may be gone by now. It is looked up
  // again by key; a new conversation has an empty key, which matches no thread.
  std::lock_guard lock(mutex_);
  SmsMessage echo;
  echo.id = "local-" + std::to_string(++local_counter_);
  echo.device_id = device;
  echo.body = valid_utf8(*text);
  echo.date_ms = to_ms(now);
  echo.type = 2;
  echo.out = true;
  echo.local = true;
  echo.addresses = to;
  auto it = threads_.find(key);
  add_message(it != threads_.end() ? it->second : thread_for(echo), echo);
  trim();
  return Answer::ok({{"sent", true}, {"id", echo.id}});
}

Answer SmsModel::refresh(Clock::time_point now) {
  int asked = 0;
  for (const PhoneInfo& phone : port_.phones()) {
    if (!phone.connected || !phone.accepts(kListPacket)) continue;
    if (port_.send_packet(phone.id, kListPacket, nlohmann::json::object())) ++asked;
    // A refresh passes true to skip the ten-minute wait for contacts. Only the conversation
    // requests count towards the result.
    ask_contacts(phone.id, now, true);
  }
  if (asked == 0) return core::conflict("No connected device supports text messages.");
  return Answer::ok({{"requested", asked}});
}

void SmsModel::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  // The predicate also takes the erased thread's bytes off the total. Clearing contacts_asked_ms_
  // below lets the phone be asked for contacts at once if it returns.
  std::erase_if(threads_, [&](const auto& t) {
    if (t.second.device_id == device_id) bytes_ -= t.second.bytes;
    return t.second.device_id == device_id;
  });
  contacts_.forget(device_id);
  contacts_asked_ms_.erase(device_id);
  pending_attachments_.erase(device_id);
}

}  // namespace halcyra::features
