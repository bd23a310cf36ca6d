/*
 * Turns screen requests and input into small JSON packets for one phone, all passed through
 * send(), which looks the phone up afresh for each packet.
 */
#include "phone_screen_source.h"

#include "screen_model.h"

namespace halcyra::features {

PhoneScreenSource::PhoneScreenSource(PhonePort& port, std::string device_id,
                                     std::function<void()> close_stream)
    : port_(port), device_id_(std::move(device_id)), close_stream_(std::move(close_stream)) {}

bool PhoneScreenSource::send(const char* type, const nlohmann::json& body) {
  auto phone = port_.phone(device_id_);
  // An unknown or disconnected phone, or one that does not accept this type, gives false; touch()
  // and key() pass that on.
  if (!phone || !phone->connected || !phone->accepts(type)) return false;
  return port_.send_packet(device_id_, type, body);
}

void PhoneScreenSource::request_key_frame() {
  send(ScreenModel::kRequestPacket, {{"keyframe", true}});
}

bool PhoneScreenSource::touch(std::string_view action, double x, double y) {
  return send(ScreenModel::kInputPacket, {{"action", action}, {"x", x}, {"y", y}});
}

bool PhoneScreenSource::key(std::string_view key) {
  return send(ScreenModel::kInputPacket, {{"key", key}});
}

void PhoneScreenSource::stop() {
  send(ScreenModel::kRequestPacket, {{"stop", true}});
  // The member is emptied before the call, so a repeated stop() sends its packet again but closes
  // nothing.
  if (auto close = std::exchange(close_stream_, nullptr)) close();
}

}  // namespace halcyra::features
