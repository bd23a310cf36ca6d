#include "core/lan_phone_link.h"

#include <algorithm>

namespace halcyra::core {

LanPhoneLink::LanPhoneLink(std::shared_ptr<link::LinkConnection> connection, X509* own_certificate)
    : connection_(std::move(connection)), id_(connection_->peer().device_id) {
  if (own_certificate && X509_up_ref(own_certificate) == 1) own_certificate_.reset(own_certificate);
}

bool LanPhoneLink::send(const std::string& packet_type, const nlohmann::json& body) {
  if (!connection_->is_open() || !link::is_valid_packet_type(packet_type)) return false;
  connection_->send(
      link::Packet::make(packet_type, body.is_object() ? body : nlohmann::json::object()));
  return true;
}

bool LanPhoneLink::phone_accepts(const std::string& packet_type) const {
  return connection_->peer().accepts(packet_type);
}

bool LanPhoneLink::phone_sends(const std::string& packet_type) const {
  const auto& peer = connection_->peer();
  if (peer.incoming_capabilities.empty() && peer.outgoing_capabilities.empty()) return true;
  return std::find(peer.outgoing_capabilities.begin(), peer.outgoing_capabilities.end(),
                   packet_type) != peer.outgoing_capabilities.end();
}

void LanPhoneLink::set_paired(bool paired) {
  // A stranger's lines stay small; a paired phone sends notifications, SMS batches, frames.
  connection_->set_max_line(paired ? link::kMaxPacketLine : link::kMaxIdentityLine);
}

std::string LanPhoneLink::certificate_pem() const {
  return link::cert_to_pem(connection_->peer_cert());
}

std::optional<std::string> LanPhoneLink::verification_key(
    std::optional<std::int64_t> timestamp) const {
  if (!own_certificate_ || !connection_->peer_cert()) return std::nullopt;
  return link::verification_key(own_certificate_.get(), connection_->peer_cert(), timestamp);
}

}  // namespace halcyra::core
