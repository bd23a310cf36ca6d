/*
 * Turns UI events into the JSON frames sent as {"type", "payload"}. frame_of() takes both parts by
 * visiting the event: type_of() reads the constant of the type it holds, and payload_of() forwards
 * to the overload for that type.
 */
#include "core/ui_events.h"

namespace halcyra::core {

namespace {

// Writes null instead of dropping the member, so "icon" is present in every NotificationPosted
// payload.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json payload_of(const PairingRequest& e) {
  nlohmann::json j = {{"confirmation_id", e.confirmation_id},
                      {"device_name", e.device_name},
                      {"device_id", e.device_id}};
  // Left out when there is no key, so a reader must test for the member rather than for null.
  if (e.verification_key) j["verification_key"] = *e.verification_key;
  return j;
}

nlohmann::json payload_of(const NotificationPosted& e) {
  nlohmann::json j = {{"notification_id", e.notification_id},
                      {"device_id", e.device_id},
                      {"app_name", e.app_name},
                      {"title", e.title},
                      {"text", e.text},
                      {"posted_at", e.posted_at},
                      {"can_reply", e.can_reply},
                      {"icon", text_or_null(e.icon)},
                      {"actions", e.actions},
                      {"device_name", e.device_name},
                      {"silent", e.silent}};
  if (e.icon_file) j["icon_file"] = *e.icon_file;
  return j;
}

nlohmann::json payload_of(const NotificationRemoved& e) {
  // Each inner pair begins with a string, so the JSON library builds an object here, not an array
  // of arrays.
  return {{"notification_id", e.notification_id}, {"device_id", e.device_id}};
}

nlohmann::json payload_of(const FileReceived& e) {
  return {{"device_id", e.device_id},
          {"device_name", e.device_name},
          {"file_name", e.file_name},
          {"path", e.path}};
}

nlohmann::json payload_of(const TransferChanged& e) {
  return {{"transfer_id", e.transfer_id}, {"device_id", e.device_id}, {"status", e.status}};
}

nlohmann::json payload_of(const CallChanged& e) {
  return {{"device_id", e.device_id}, {"state", e.state}};
}

nlohmann::json payload_of(const ClipboardChanged& e) {
  return {{"device_id", e.device_id}, {"direction", e.direction}};
}

nlohmann::json payload_of(const FindMyPcStarted& e) {
  nlohmann::json out = {
      {"device_id", e.device_id}, {"device_name", e.device_name}, {"sound", e.sound}};
  // Present only when a problem was recorded; "sound" is sent either way.
  if (e.sound_problem) out["sound_problem"] = *e.sound_problem;
  return out;
}

nlohmann::json payload_of(const FindMyPcStopped& e) {
  return {{"device_id", e.device_id}, {"device_name", e.device_name}, {"reason", e.reason}};
}

const char* type_of(const UiEvent& event) {
  // decltype(e) is a const reference, which decay_t strips so that the static kType can be named.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, event);
}

nlohmann::json payload_of(const UiEvent& event) {
  // Overload resolution picks the function for the held type. An event type without its own
  // overload would convert back to UiEvent and make this call itself without end.
  return std::visit([](const auto& e) { return payload_of(e); }, event);
}

nlohmann::json frame_of(const UiEvent& event) {
  return {{"type", type_of(event)}, {"payload", payload_of(event)}};
}

}  // namespace halcyra::core
