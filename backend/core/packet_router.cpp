/*
 * Maps packet types to feature handlers and runs them in registration order for each routed
 * packet. The same map yields the list of types we can take.
 */
#include "core/packet_router.h"

#include <exception>

#include "common/log.h"

namespace halcyra::core {

void PacketRouter::on(const std::string& packet_type, Handler handler) {
  handlers_[packet_type].push_back(std::move(handler));
}

bool PacketRouter::route(const IncomingPacket& packet) const {
  auto it = handlers_.find(packet.type);
  if (it == handlers_.end()) return false;
  for (const auto& handler : it->second) {
    // Only exceptions derived from std::exception stop here; others pass on to the caller and skip
    // the remaining handlers.
    try {
      handler(packet);
    } catch (const std::exception& e) {
      // One bad packet must not take the link or the service down.
      log::error("link", "packet ", packet.type, " from ", packet.device_id, " failed: ", e.what());
    }
  }
  return true;
}

bool PacketRouter::handles(const std::string& packet_type) const {
  return handlers_.count(packet_type) > 0;
}

std::vector<std::string> PacketRouter::types() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  // The map iterates in key order, which makes the result sorted and free of duplicates.
  for (const auto& [type, handlers] : handlers_) out.push_back(type);
  return out;
}

}  // namespace halcyra::core
