#pragma once
// The kdeconnect.identity packet: who a device is and what it handles.

#include <optional>
#include <string>
#include <vector>

#include "packet.h"

namespace halcyra::link {

inline constexpr int kProtocolVersion = 8;
inline constexpr std::string_view kIdentityType = "kdeconnect.identity";
inline constexpr int kMinLinkPort = 1716;
inline constexpr int kMaxLinkPort = 1764;

struct Identity {
  std::string device_id;
  std::string device_name;
  std::string device_type;  // desktop, laptop, phone, tablet, tv
  int protocol_version = kProtocolVersion;
  std::vector<std::string> incoming_capabilities;
  std::vector<std::string> outgoing_capabilities;
  std::optional<int> tcp_port;  // UDP discovery only
  std::optional<std::string> target_device_id;
  std::optional<int> target_protocol_version;

  Packet to_packet() const;
  // Does this peer take packets of `type`? (No lists at all means "everything".)
  bool accepts(std::string_view type) const;
};

struct IdentityResult {
  std::optional<Identity> identity;
  std::string error;
};

// Validates a received identity: a valid id, a name that survives sanitising
// (stored sanitised), a protocol version, capability lists of strings.
IdentityResult identity_from_packet(const Packet& packet);

}  // namespace halcyra::link
