/*
 * Keeps a list of handlers for each packet type and runs them in turn for an incoming packet. An
 * exception from one handler does not stop the ones after it.
 */
#include "core/packet_dispatcher.h"

#include <exception>
#include <iostream>

namespace halcyra::core {

void PacketDispatcher::on(const std::string& packet_type, Handler handler) {
  handlers_[packet_type].push_back(std::move(handler));
}

bool PacketDispatcher::dispatch(const std::string& device_id, const std::string& packet_type,
                                const nlohmann::json& body) const {
  auto it = handlers_.find(packet_type);
  if (it == handlers_.end()) return false;
  // Handlers must not register another handler for the same type from in here: that could move the
  // list being walked.
  for (const auto& h : it->second) {
    try {
      h(device_id, body);
    } catch (const std::exception& e) {
      // One bad packet must not take the link or the service down.
      std::cerr << "packet " << packet_type << " from " << device_id << " failed: " << e.what()
                << std::endl;
    }
  }
  // Tells that the type had handlers, not that they succeeded; it is true even if each one threw.
  return true;
}

bool PacketDispatcher::handles(const std::string& packet_type) const {
  return handlers_.count(packet_type) > 0;
}

}  // namespace halcyra::core
