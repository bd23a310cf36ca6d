#include "first_sync.h"

namespace halcyra::features {

const std::vector<std::pair<std::string, nlohmann::json>>& first_sync_requests() {
  static const std::vector<std::pair<std::string, nlohmann::json>> requests = {
      {"kdeconnect.notification.request", {{"request", true}}},
      {"kdeconnect.sms.request_conversations", nlohmann::json::object()},
      {"kdeconnect.mpris.request", {{"requestPlayerList", true}}},
      // Phone apps of recent years report their battery on link without being asked and no
      // longer list this type; older ones still answer it.
      {"kdeconnect.battery.request", {{"request", true}}},
  };
  return requests;
}

int request_first_sync(PhonePort& port, const std::string& device_id) {
  auto phone = port.phone(device_id);
  if (!phone || !phone->connected) return 0;
  int sent = 0;
  for (const auto& [type, body] : first_sync_requests()) {
    if (phone->accepts(type) && port.send_packet(device_id, type, body)) ++sent;
  }
  return sent;
}

}  // namespace halcyra::features
