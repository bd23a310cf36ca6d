/*
 * Keeps the phones' notifications in one list, newest first, and turns the page's wishes into
 * packets for the phone. Packets enter through on_packet, which cleans the texts, replaces or
 * removes the entry with the same key, inserts by time and trims to the limits. The page's calls
 * look an entry up by that key, check that the phone can be reached where they need it, and send
 * through port_. The mutex guards the entries and the icon check, and it is released before a
 * packet is sent. Helpers that lock for themselves, such as find, must be called without it.
 */
#include "notifications_model.h"

#include <algorithm>
#include <iterator>

#include "common/shown_text.h"

namespace halcyra::features {

namespace {

// A text member of a phone's packet as shown, read where it is: a text of megabytes is not copied
// to keep a few kilobytes of it.
std::string shown_member(const nlohmann::json& body, const char* key, LineBreaks breaks,
                         std::size_t max_chars) {
  // An absent member reads as empty text.
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string())
    return text_fit_to_show(it->get_ref<const std::string&>(), breaks, max_chars);
  return text_fit_to_show(PacketFields(body).text_or(key), breaks, max_chars);  // a number
}

// The titles of a notification's buttons that can be shown and sent back as they are.
std::vector<std::string> actions_in(const nlohmann::json& body) {
  std::vector<std::string> out;
  auto it = body.find("actions");
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& a : *it) {
    if (out.size() == NotificationsModel::kMaxActions) break;
    if (!a.is_string()) continue;
    const auto& title = a.get_ref<const std::string&>();
    // A UTF-8 character takes at most 4 bytes, so a title over 4 * 64 = 256 bytes cannot fit in 64
    // characters. It is passed over before any cleaning work is spent on it.
    if (title.empty() || title.size() > 4 * NotificationsModel::kMaxActionChars) continue;
    // A title that cleaning or cutting would change is dropped, not corrected: the phone would not
    // recognise the changed text.
    if (text_fit_to_show(title, LineBreaks::as_space, NotificationsModel::kMaxActionChars) != title)
      continue;
    // Buttons are pressed by title, so two with the same title could not be told apart.
    if (std::find(out.begin(), out.end(), title) == out.end()) out.push_back(title);
  }
  return out;
}

}  // namespace

NotificationsModel::NotificationsModel(PhonePort& port) : port_(port) {}

bool NotificationsModel::is_icon_name(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> NotificationsModel::icon_name_in(const nlohmann::json& body) {
  auto it = body.find("payloadHash");
  // The length is tested on the reference, so a long value is never copied.
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().size() != 32)
    return std::nullopt;
  std::string name = it->get<std::string>();
  // Only A to F are moved, by 32 to their lower-case letters; is_icon_name then judges the rest.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
  if (!is_icon_name(name)) return std::nullopt;
  return name;
}

void NotificationsModel::set_icon_check(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(mutex_);
  // The check later runs from item() with mutex_ held, so it must not call back into this model:
  // the mutex is not recursive.
  icon_check_ = std::move(check);
}

// Handles a new notification, an update and a cancel alike up to the removal of the old entry. A
// packet of another type, or without a usable id, leaves the list alone and returns Kind::none.
NotificationsModel::Change NotificationsModel::on_packet(const std::string& device_id,
                                                         const std::string& type,
                                                         const nlohmann::json& body,
                                                         Clock::time_point now) {
  Change change;
  if (type != "kdeconnect.notification" || !body.is_object()) return change;
  PacketFields fields(body);
  std::string phone_id = phone_key(body, "id", kMaxIdBytes).value_or("");
  if (phone_id.empty()) return change;
  std::string key = device_id + ":" + phone_id;
  std::lock_guard lock(mutex_);
  // An update is a removal followed by an insertion, so the notification moves to the place its
  // new time gives it and nothing of the old entry survives.
  bool removed = std::erase_if(entries_, [&](const Entry& e) { return e.key == key; }) > 0;
  change.notification_id = key;
  if (fields.boolean_or("isCancel", false)) {
    // Cancelling a notification that is not listed keeps Kind::none, though notification_id is
    // filled in.
    if (removed) change.kind = Change::Kind::removed;
    return change;
  }
  Entry e;
  e.key = key;
  e.device_id = device_id;
  e.phone_id = phone_id;
  e.app_name = shown_member(body, "appName", LineBreaks::as_space, kMaxLabelChars);
  // Either member is enough to set the ticker aside, even if the other is then empty.
  if (fields.has("title") || fields.has("text")) {
    e.title = shown_member(body, "title", LineBreaks::as_space, kMaxLabelChars);
    e.text = shown_member(body, "text", LineBreaks::keep, kMaxTextChars);
  } else if (auto ticker = body.find("ticker"); ticker != body.end() && ticker->is_string()) {
    // Desktop peers and phones hiding contents send only the ticker, "title: text".
    std::string_view t = ticker->get_ref<const std::string&>();
    auto colon = t.find(": ");
    // The first ": " divides: "Ann: see you: at 5" has it at 3, so the title is "Ann" and the text
    // starts at 5 with "see you: at 5". Without one, colon is npos and the whole ticker becomes
    // the title.
    e.title = text_fit_to_show(t.substr(0, colon), LineBreaks::as_space, kMaxLabelChars);
    if (colon != std::string_view::npos)
      e.text = text_fit_to_show(t.substr(colon + 2), LineBreaks::keep, kMaxTextChars);
  }
  e.reply_id = phone_key(body, "requestReplyId", kMaxIdBytes).value_or("");
  e.icon = icon_name_in(body).value_or("");
  e.actions = actions_in(body);
  // A phone that says nothing about it gets a clearable notification; a value that is present but
  // cannot be read as a boolean makes it an ongoing one.
  e.clearable = !fields.has("isClearable") || fields.boolean_or("isClearable", false);
  // Without a time from the phone, the time of arrival decides the order.
  e.posted_ms = fields.integer("time").value_or(to_ms(now));
  e.bytes = sizeof(Entry) + e.key.size() + e.device_id.size() + e.phone_id.size() +
            e.app_name.size() + e.title.size() + e.text.size() + e.reply_id.size() + e.icon.size();
  for (const auto& a : e.actions) e.bytes += sizeof(a) + a.size();
  change.kind = Change::Kind::posted;
  // The item is built while e is still whole; e is moved into the list below.
  change.item = item(e);
  change.silent = fields.boolean_or("silent", false);
  change.icon = e.icon;
  // Finds the first entry that is not newer, which keeps the list sorted. Among equal times the
  // one that arrived last stands first.
  auto pos = std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry& other) { return other.posted_ms <= e.posted_ms; });
  entries_.insert(pos, std::move(e));
  // Trimming comes after the insertion, so the new entry counts too, and goes itself if it is the
  // oldest of a full list.
  trim(device_id);
  return change;
}

// Needs mutex_ held by the caller. The phone's own limits are applied first, so a phone that sends
// too much loses its own entries before the shared limits can cost other phones theirs.
void NotificationsModel::trim(const std::string& device_id) {
  std::size_t count = 0, bytes = 0, device_count = 0, device_bytes = 0;
  for (const Entry& e : entries_) {
    ++count;
    bytes += e.bytes;
    if (e.device_id != device_id) continue;
    ++device_count;
    device_bytes += e.bytes;
  }
  // Newest first: the oldest are at the back.
  for (auto it = entries_.end(); it != entries_.begin() && (device_count > kLimitPerDevice ||
                                                            device_bytes > kMaxBytesPerDevice);) {
    // Walks backwards from the oldest. erase returns the position after the removed entry, so the
    // next step back lands on the one before it.
    --it;
    if (it->device_id != device_id) continue;
    --device_count;
    device_bytes -= it->bytes;
    --count;
    bytes -= it->bytes;
    it = entries_.erase(it);
  }
  while (!entries_.empty() && (count > kLimit || bytes > kMaxBytes)) {
    --count;
    bytes -= entries_.back().bytes;
    entries_.pop_back();
  }
}

void NotificationsModel::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.device_id == device_id; });
}

// Needs mutex_ held, because it reads icon_check_. The check is asked each time an item is built,
// so an icon that is kept later appears in the next list without a new packet.
nlohmann::json NotificationsModel::item(const Entry& e) const {
  const bool icon = !e.icon.empty() && icon_check_ && icon_check_(e.icon);
  return {{"notification_id", e.key},
          {"device_id", e.device_id},
          {"app_name", e.app_name},
          {"title", e.title},
          {"text", e.text},
          {"posted_at", iso_time_from_ms(e.posted_ms)},
          {"can_reply", !e.reply_id.empty()},
          {"icon", icon ? nlohmann::json(e.icon) : nlohmann::json(nullptr)},
          {"actions", e.actions}};
}

Answer NotificationsModel::list() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const Entry& e : entries_) out.push_back(item(e));
  return Answer::ok(std::move(out));
}

// find locks and unlocks by itself, so the lock for item() is taken only afterwards. The item is
// built from find's copy and does not depend on the entry still being listed.
std::optional<nlohmann::json> NotificationsModel::shown(const std::string& notification_id) const {
  Answer ignored;
  auto entry = find(notification_id, ignored);
  if (!entry) return std::nullopt;
  std::lock_guard lock(mutex_);
  return item(*entry);
}

std::optional<NotificationsModel::Entry> NotificationsModel::find(const std::string& id,
                                                                  Answer& error) const {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == id; });
  if (it == entries_.end()) {
    error = core::not_found("Unknown notification: " + id);
    return std::nullopt;
  }
  return *it;
}

// Called after the entries have left the list and without mutex_. Ongoing notifications and phones
// that cannot be reached are passed over, and no error is reported.
void NotificationsModel::tell_phone_dismissed(const std::vector<Entry>& gone) {
  for (const Entry& e : gone) {
    if (!e.clearable) continue;
    auto phone = port_.phone(e.device_id);
    if (phone && phone->connected && phone->accepts(kRequestPacket))
      port_.send_packet(e.device_id, kRequestPacket, {{"cancel", e.phone_id}});
  }
}

Answer NotificationsModel::dismiss(const nlohmann::json& body) {
  Answer error;
  auto id = string_field(body, "notification_id", error);
  if (!id) return error;
  std::vector<Entry> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == *id; });
    // Found and erased under one lock, so of two simultaneous calls for the same id only one
    // succeeds.
    if (it == entries_.end()) return core::not_found("Unknown notification: " + *id);
    gone.push_back(*it);
    entries_.erase(it);
  }
  // Dismissing on the PC works offline too; the phone hears of it when it can.
  tell_phone_dismissed(gone);
  return Answer::ok({{"dismissed", *id}});
}

// The fields are checked first, then the entry, then whether it takes replies, and the phone last,
// so the error names the first thing that is wrong. The entry stays listed after a reply.
Answer NotificationsModel::reply(const nlohmann::json& body) {
  Answer error;
  auto id = string_field(body, "notification_id", error);
  if (!id) return error;
  auto text = text_field(body, "text", error);
  if (!text) return error;
  auto found = find(*id, error);
  if (!found) return error;
  const Entry& entry = *found;
  if (entry.reply_id.empty()) return core::conflict("This notification does not accept replies.");
  auto phone = usable_phone(port_, entry.device_id, kReplyPacket, "replying to notifications");
  // usable_phone gives either the phone or the Answer that explains why it cannot be used.
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  // The phone can drop out between the check above and this send, so a failed send is answered as
  // well.
  if (!port_.send_packet(entry.device_id, kReplyPacket,
                         {{"requestReplyId", entry.reply_id}, {"message", *text}}))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");
  return Answer::ok({{"replied", *id}});
}

Answer NotificationsModel::action(const nlohmann::json& body) {
  Answer error;
  auto id = string_field(body, "notification_id", error);
  if (!id) return error;
  auto name = string_field(body, "action", error);
  if (!name) return error;
  auto entry = find(*id, error);
  if (!entry) return error;
  // The title must equal a listed one exactly, so only buttons that actions_in let through can be
  // pressed.
  if (std::find(entry->actions.begin(), entry->actions.end(), *name) == entry->actions.end())
    return core::not_found("This notification has no button \"" +
                           text_fit_to_show(*name, LineBreaks::as_space, kMaxActionChars) + "\".");
  auto phone = usable_phone(port_, entry->device_id, kActionPacket, "notification buttons");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  if (!port_.send_packet(entry->device_id, kActionPacket,
                         {{"key", entry->phone_id}, {"action", *name}}))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");
  return Answer::ok({{"pressed", *name}});
}

Answer NotificationsModel::clear() {
  std::vector<Entry> gone;
  {
    // Ongoing notifications (calls, players) cannot be dismissed on the phone either: they stay.
    std::lock_guard lock(mutex_);
    // The stable partition moves the ongoing entries to the front without changing their order, so
    // the list stays newest first. `keep` points to the first entry that goes.
    auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                      [](const Entry& e) { return !e.clearable; });
    gone.assign(std::make_move_iterator(keep), std::make_move_iterator(entries_.end()));
    entries_.erase(keep, entries_.end());
  }
  tell_phone_dismissed(gone);
  // Counts what left the list, whether or not a phone could be told.
  return Answer::ok({{"cleared", gone.size()}});
}

}  // namespace halcyra::features
