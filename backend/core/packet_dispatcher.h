// Incoming phone packets, dispatched by packet type to feature handlers.
//
// Links (LAN and loopback) call dispatch() for every packet of a paired,
// connected device once the packet passed their own checks. Handlers run on
// the io_context thread; an exception in one handler is logged and swallowed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::core {

class PacketDispatcher {
 public:
  using Handler = std::function<void(const std::string& device_id, const nlohmann::json& body)>;

  // Several handlers per type are allowed; they run in registration order.
  void on(const std::string& packet_type, Handler handler);
  // Returns whether any handler took the packet.
  bool dispatch(const std::string& device_id, const std::string& packet_type,
                const nlohmann::json& body) const;
  bool handles(const std::string& packet_type) const;

 private:
  std::map<std::string, std::vector<Handler>> handlers_;
};

}  // namespace halcyra::core
