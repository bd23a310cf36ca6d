// One live connection to a phone, seen from the feature code.
//
// Implemented by the KDE Connect LAN link (backend/link/) and by the
// in-process loopback link used by tests. A link is attached to the
// DeviceRegistry when the phone connects and detached when it goes away;
// features never hold a link beyond one call — they look it up by device id.
//
// Packets use the KDE Connect packet types and bodies (e.g.
// "kdeconnect.findmyphone.request", {}), plus our own extension types.
//
// Thread: called on the service's io_context thread. Implementations that do
// I/O elsewhere must post; send() must not block.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halcyra::core {

class PhoneLink {
 public:
  virtual ~PhoneLink() = default;

  virtual const std::string& device_id() const = 0;
  // false for LAN links.
  virtual bool is_remote() const = 0;

  // Queues a packet to the phone. Returns false if the link is already closed.
  virtual bool send(const std::string& packet_type, const nlohmann::json& body) = 0;

  // Whether the phone declared it handles packets of this type (its incoming
  // capabilities), i.e. whether sending it makes sense.
  virtual bool phone_accepts(const std::string& packet_type) const = 0;
  // Whether the phone declared it sends packets of this type.
  virtual bool phone_sends(const std::string& packet_type) const = 0;
};

}  // namespace halcyra::core
