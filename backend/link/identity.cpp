/*
 * Converts between the Identity struct and its JSON packet, in both directions. Outgoing
 * identities are written as they are, while incoming ones are checked field by field, and the
 * first failure ends the parse with an error text instead of an identity. Capability lists read
 * here later decide, through accepts, which packet types a peer is sent.
 */
#include "identity.h"

#include <algorithm>

#include "common/packet_fields.h"
#include "device_id.h"

namespace halcyra::link {

Packet Identity::to_packet() const {
  nlohmann::json body = {
      {"deviceId", device_id},
      {"deviceName", device_name},
      {"deviceType", device_type},
      {"protocolVersion", protocol_version},
      {"incomingCapabilities", incoming_capabilities},
      {"outgoingCapabilities", outgoing_capabilities},
  };
  // Optional fields are left out when unset rather than sent as null.
  if (tcp_port) body["tcpPort"] = *tcp_port;
  if (target_device_id) body["targetDeviceId"] = *target_device_id;
  if (target_protocol_version) body["targetProtocolVersion"] = *target_protocol_version;
  return Packet::make(std::string(kIdentityType), std::move(body));
}

bool Identity::accepts(std::string_view type) const {
  // Only two empty lists mean everything: a peer that lists outgoing types but no incoming ones
  // accepts nothing.
  if (incoming_capabilities.empty() && outgoing_capabilities.empty()) return true;
  return std::find(incoming_capabilities.begin(), incoming_capabilities.end(), type) !=
         incoming_capabilities.end();
}

namespace {

// Keeps three outcomes apart: a missing or null key gives an empty list, a value of the wrong
// shape gives nullopt, and otherwise the valid entries are returned.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& body,
                                                    std::string_view key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    // A string that is not a valid packet type is skipped without failing the whole list.
    if (is_valid_packet_type(v.get_ref<const std::string&>())) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

IdentityResult identity_from_packet(const Packet& packet) {
  if (packet.type != kIdentityType) return {std::nullopt, "not an identity packet"};
  const auto& b = packet.body;
  PacketFields f(b);
  Identity id;
  auto device_id = f.string("deviceId");
  if (!device_id || !is_valid_device_id(*device_id)) return {std::nullopt, "invalid device id"};
  id.device_id = *device_id;
  auto name = f.string("deviceName");
  if (!name) return {std::nullopt, "missing device name"};
  // Cleaning can leave nothing, as with a name made only of punctuation, so the empty check must
  // come after it.
  id.device_name = sanitize_device_name(*name);
  if (id.device_name.empty()) return {std::nullopt, "invalid device name"};
  auto type = f.string("deviceType").value_or("unknown");
  static const std::vector<std::string> kTypes = {"desktop", "laptop", "phone", "tablet", "tv"};
  if (type == "smartphone") type = "phone";
  // An unfamiliar type does not reject the device; it becomes "unknown", while "smartphone" has
  // already been mapped to "phone".
  id.device_type = std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end() ? type : "unknown";
  auto version = f.integer("protocolVersion");
  // The upper bound also ensures that the value fits the int it is cast to.
  if (!version || *version < 1 || *version > 1000)
    return {std::nullopt, "invalid protocol version"};
  id.protocol_version = static_cast<int>(*version);
  auto in = string_list(b, "incomingCapabilities");
  auto out = string_list(b, "outgoingCapabilities");
  // An empty optional means a malformed list; a list without entries passes.
  if (!in || !out) return {std::nullopt, "invalid capability list"};
  id.incoming_capabilities = std::move(*in);
  id.outgoing_capabilities = std::move(*out);
  if (auto port = f.integer("tcpPort")) {
    // Both ends are allowed, so 1716 and 1764 pass and 1765 is refused.
    if (*port < kMinLinkPort || *port > kMaxLinkPort) return {std::nullopt, "tcpPort out of range"};
    id.tcp_port = static_cast<int>(*port);
  }
  // Asking has first separates an absent field, which is fine, from one that is present but yields
  // no string, which rejects the packet.
  if (f.has("targetDeviceId")) {
    auto target = f.string("targetDeviceId");
    if (!target) return {std::nullopt, "invalid targetDeviceId"};
    id.target_device_id = *target;
  }
  if (f.has("targetProtocolVersion")) {
    auto target = f.integer("targetProtocolVersion");
    if (!target) return {std::nullopt, "invalid targetProtocolVersion"};
    id.target_protocol_version = static_cast<int>(*target);
  }
  return {std::move(id), {}};
}

}  // namespace halcyra::link
