// Packets of a paired, linked device, routed by packet type to the features that registered
// for them. A handler is given the packet and the sending side of the device it came from, so
// it can answer on the same link.
//
// Links hand packets here only once the device object passed them (paired, well-formed); a
// feature never sees a stranger's packet. Handlers run on the io_context thread; an exception
// in one is logged and swallowed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/phone_link.h"

namespace halcyra::core {

struct IncomingPacket {
  const std::string& device_id;
  const std::string& type;
  const nlohmann::json& body;
  // The link the packet came on: the way back to the phone.
  PhoneLink& link;
  // A payload announced with the packet (bytes; -1 = unknown length), and where to fetch it.
  std::optional<std::int64_t> payload_size = std::nullopt;
  const nlohmann::json* payload_transfer_info = nullptr;
};

class PacketRouter {
 public:
  using Handler = std::function<void(const IncomingPacket& packet)>;

  // Several handlers per type are allowed; they run in registration order.
  void on(const std::string& packet_type, Handler handler);
  // Returns whether any handler took the packet.
  bool route(const IncomingPacket& packet) const;
  bool handles(const std::string& packet_type) const;
  // Every type something handles, sorted: what our identity lists as incoming, so a phone sends
  // exactly what a feature will take.
  std::vector<std::string> types() const;

 private:
  std::map<std::string, std::vector<Handler>, std::less<>> handlers_;
};

}  // namespace halcyra::core
