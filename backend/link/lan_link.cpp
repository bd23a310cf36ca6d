/*
 * Adapts a LinkConnection to core::PhoneLink, answering capability questions from the identity the
 * peer presented.
 */
#include "lan_link.h"

#include <algorithm>

namespace halcyra::link {

// id_ reads connection_, so connection_ must stay declared before it.
LanLink::LanLink(std::shared_ptr<LinkConnection> connection)
    : connection_(std::move(connection)), id_(connection_->peer().device_id) {}

bool LanLink::send(const std::string& packet_type, const nlohmann::json& body) {
  if (!connection_->is_open() || !is_valid_packet_type(packet_type)) return false;
  connection_->send(Packet::make(packet_type, body.is_object() ? body : nlohmann::json::object()));
  return true;
}

bool LanLink::phone_accepts(const std::string& packet_type) const {
  return connection_->peer().accepts(packet_type);
}

bool LanLink::phone_sends(const std::string& packet_type) const {
  const Identity& peer = connection_->peer();
  // A peer that listed nothing in either direction counts as sending everything; one empty list
  // alone does not have this effect.
  if (peer.incoming_capabilities.empty() && peer.outgoing_capabilities.empty()) return true;
  return std::find(peer.outgoing_capabilities.begin(), peer.outgoing_capabilities.end(),
                   packet_type) != peer.outgoing_capabilities.end();
}

}  // namespace halcyra::link
