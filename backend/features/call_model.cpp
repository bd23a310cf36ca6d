/*
 * Keeps at most one live call per phone, built from the telephony packets, and turns it into
 * answers for the page. on_packet and forget change the map of calls; state picks one entry to
 * show; control checks the map and the phone, then sends a request and leaves the map as it was
 * until the phone reports back. One mutex guards the map and is released before the change hook or
 * the port is called.
 */
#include "call_model.h"

#include "picture_data.h"

namespace halcyra::features {

namespace {
nlohmann::json text_or_null(const std::string& s) {
  return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
}
}  // namespace

CallModel::CallModel(PhonePort& port) : port_(port) {}

void CallModel::on_packet(const std::string& device_id, const std::string& type,
                          const nlohmann::json& body, Clock::time_point now) {
  if (type != "kdeconnect.telephony") return;
  PacketFields fields(body);
  std::string event = fields.text_or("event");
  std::unique_lock lock(mutex_);
  // A cancel ends the call whatever event name comes with it, so it is tested before the name is.
  // erase returns 0 when the phone had no call, and a repeated cancel then reports nothing.
  if (fields.boolean_or("isCancel", false)) {
    bool ended = calls_.erase(device_id) > 0;
    // The hook may read state(), which takes this same non-recursive mutex; calling it with the
    // lock held would deadlock.
    lock.unlock();
    if (ended && on_change_) on_change_(device_id, "idle");
    return;
  }
  if (event != "ringing" && event != "talking") return;  // missedCall, sms: no live call
  // The first event of a call creates the entry with an empty state, so it counts as a change.
  // Repeats within a phase leave since_ms at the start of that phase.
  Call& call = calls_[device_id];
  const bool changed = call.state != event;
  if (changed) call.since_ms = to_ms(now);
  call.state = event;
  std::string number = fields.text_or("phoneNumber");
  std::string name = fields.text_or("contactName");
  // An event without a number or name keeps what an earlier event of the call gave.
  if (!number.empty()) call.number = number;
  if (!name.empty()) call.contact_name = name;
  // The app sends the photo with every event of the call; one that is not a picture is dropped
  // rather than shown broken.
  if (auto thumbnail = fields.string("phoneThumbnail"); thumbnail && !thumbnail->empty())
    call.photo = picture_from_base64(*thumbnail, kMaxPhotoBytes).value_or(std::string{});
  lock.unlock();
  if (changed && on_change_) on_change_(device_id, event);
}

void CallModel::forget(const std::string& device_id) {
  std::unique_lock lock(mutex_);
  bool ended = calls_.erase(device_id) > 0;
  lock.unlock();
  if (ended && on_change_) on_change_(device_id, "idle");
}

Answer CallModel::state() const {
  std::lock_guard lock(mutex_);
  // A ringing phone needs the user first; otherwise the most recent call.
  const std::pair<const std::string, Call>* shown = nullptr;
  for (const auto& entry : calls_) {
    if (shown == nullptr) {
      shown = &entry;
      continue;
    }
    bool ring_a = entry.second.state == "ringing", ring_b = shown->second.state == "ringing";
    // Ringing beats talking; between two calls in the same phase the later since_ms wins. A call
    // ringing since 1000 is shown before one talking since 2000, and of two ringing since 1000 and
    // 3000 the second is shown. On a tie the first by device id stays.
    if (ring_a != ring_b ? ring_a : entry.second.since_ms > shown->second.since_ms) shown = &entry;
  }
  if (shown == nullptr)
    return Answer::ok({{"state", "idle"},
                       {"device_id", nullptr},
                       {"contact_name", nullptr},
                       {"number", nullptr},
                       {"photo", nullptr}});
  const Call& c = shown->second;
  return Answer::ok({{"state", c.state},
                     {"device_id", shown->first},
                     {"contact_name", text_or_null(c.contact_name)},
                     {"number", text_or_null(c.number)},
                     {"photo", text_or_null(c.photo)}});
}

Answer CallModel::control(const nlohmann::json& body) {
  Answer error;
  auto action = string_field(body, "action", error);
  if (!action) return error;
  if (*action != "answer" && *action != "decline" && *action != "end")
    return core::bad_input("Field 'action' must be \"answer\", \"decline\" or \"end\".");
  // Two levels of optional: an empty outer one means the field was refused and error holds the
  // answer, an empty inner one means null.
  auto device_id = nullable_string_field(body, "device_id", error);
  if (!device_id) return error;

  std::string target;
  std::string call_state;
  {
    // The call's state is copied under the lock, so the port is not asked while the mutex is held.
    std::lock_guard lock(mutex_);
    if (*device_id) {
      target = **device_id;
    } else if (calls_.size() == 1) {
      target = calls_.begin()->first;  // the page knows no device, but there is only one call
    }
    // With a null device_id the target stays empty when no call or several calls are live, so no
    // phone is picked by guess.
    if (target.empty()) return core::conflict("No connected device has a call.");
    auto it = calls_.find(target);
    if (it != calls_.end()) call_state = it->second.state;
  }
  auto info = port_.phone(target);
  if (!info) return core::not_found("Unknown device: " + target);
  const std::string name = phone_label(*info);
  if (!info->connected) return core::conflict(name + " is not connected.");
  // Stored calls have a non-empty state, so an empty copy means the map had no entry for this
  // phone.
  if (call_state.empty()) return core::conflict("There is no call on " + name + ".");
  if (*action == "answer" && call_state != "ringing")
    return core::conflict("The call on " + name + " is not ringing.");

  // Nothing changes here until the phone reports it with its own telephony events.
  if (info->accepts(kControlPacket)) {
    // The link can drop after the connected check, so a failed send gives the same conflict
    // answer.
    if (!port_.send_packet(target, kControlPacket, {{"action", *action}}))
      return core::conflict(name + " is not connected.");
    return Answer::ok({{"ok", true}, {"action", *action}, {"device_id", target}});
  }
  if (*action == "decline" && call_state == "ringing" && info->accepts(kMutePacket)) {
    if (!port_.send_packet(target, kMutePacket, {{"action", "mute"}}))
      return core::conflict(name + " is not connected.");
    return Answer::ok(
        {{"ok", true},
         {"action", "mute"},
         {"device_id", target},
         {"detail", "The ringer on " + name +
                        " is muted. Its KDE Connect app cannot decline calls from the PC, so the "
                        "call keeps ringing silently on the phone."}});
  }
  const char* verb = *action == "answer" ? "answer" : *action == "end" ? "end" : "decline";
  return core::unavailable("The KDE Connect app on " + name + " cannot " + verb +
                           " calls from the PC; use the phone.");
}

}  // namespace halcyra::features
