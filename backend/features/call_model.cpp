#include "call_model.h"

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
  std::lock_guard lock(mutex_);
  if (fields.boolean_or("isCancel", false)) {
    calls_.erase(device_id);
    return;
  }
  if (event != "ringing" && event != "talking") return;  // missedCall, sms: no live call
  Call& call = calls_[device_id];
  if (call.state != event) call.since_ms = to_ms(now);
  call.state = event;
  std::string number = fields.text_or("phoneNumber");
  std::string name = fields.text_or("contactName");
  if (!number.empty()) call.number = number;
  if (!name.empty()) call.contact_name = name;
}

void CallModel::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  calls_.erase(device_id);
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
    if (ring_a != ring_b ? ring_a : entry.second.since_ms > shown->second.since_ms) shown = &entry;
  }
  if (shown == nullptr)
    return Answer::ok({{"state", "idle"},
                       {"device_id", nullptr},
                       {"contact_name", nullptr},
                       {"number", nullptr}});
  const Call& c = shown->second;
  return Answer::ok({{"state", c.state},
                     {"device_id", shown->first},
                     {"contact_name", text_or_null(c.contact_name)},
                     {"number", text_or_null(c.number)}});
}

Answer CallModel::control(const nlohmann::json& body) {
  Answer error;
  auto action = string_field(body, "action", error);
  if (!action) return error;
  if (*action != "answer" && *action != "decline" && *action != "end")
    return core::bad_input("Field 'action' must be \"answer\", \"decline\" or \"end\".");
  auto device_id = nullable_string_field(body, "device_id", error);
  if (!device_id) return error;

  std::string target;
  std::string call_state;
  {
    std::lock_guard lock(mutex_);
    if (*device_id) {
      target = **device_id;
    } else if (calls_.size() == 1) {
      target = calls_.begin()->first;  // the page knows no device, but there is only one call
    }
    if (target.empty()) return core::conflict("No connected device has a call.");
    auto it = calls_.find(target);
    if (it != calls_.end()) call_state = it->second.state;
  }
  auto phone = usable_phone(port_, target, kControlPacket, "call control from the PC");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  const std::string name = phone_label(std::get<PhoneInfo>(phone));
  if (call_state.empty()) return core::conflict("There is no call on " + name + ".");
  if (*action == "answer" && call_state != "ringing")
    return core::conflict("The call on " + name + " is not ringing.");

  if (!port_.send_packet(target, kControlPacket, {{"action", *action}}))
    return core::conflict(name + " is not connected.");
  {
    // The phone confirms with its own telephony events; until then show what was asked.
    std::lock_guard lock(mutex_);
    auto it = calls_.find(target);
    if (it != calls_.end()) {
      if (*action == "answer")
        it->second.state = "talking";
      else
        calls_.erase(it);
    }
  }
  return Answer::ok({{"ok", true}, {"action", *action}, {"device_id", target}});
}

}  // namespace halcyra::features
