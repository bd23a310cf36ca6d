/*
 * Lets the domain talk to a phone over one established connection. Messages go out on it as
 * packets, while file bytes travel on separate connections tied to the certificate the phone
 * showed here. Sending a file takes two calls in order: offer_payload opens a listener, then
 * send_with_payload tells the phone its port. fetch_payload covers the other direction.
 */
#include "core/lan_phone_link.h"

#include <algorithm>

namespace halcyra::core {

// id_ is read through connection_ because the parameter has already been moved from; this relies
// on connection_ being declared before id_.
LanPhoneLink::LanPhoneLink(std::shared_ptr<link::LinkConnection> connection, X509* own_certificate,
                           PayloadSettings payloads)
    : connection_(std::move(connection)),
      id_(connection_->peer().device_id),
      payloads_(std::move(payloads)) {
  // Takes a reference of its own, so the caller still owns and frees its own. If none is taken,
  // verification_key returns nothing.
  if (own_certificate && X509_up_ref(own_certificate) == 1) own_certificate_.reset(own_certificate);
}

bool LanPhoneLink::send(const std::string& packet_type, const nlohmann::json& body) {
  if (!connection_->is_open() || !link::is_valid_packet_type(packet_type)) return false;
  // A body that is not an object goes out as {}. Returning true means the packet was handed to the
  // connection, not that the phone received it.
  connection_->send(
      link::Packet::make(packet_type, body.is_object() ? body : nlohmann::json::object()));
  return true;
}

bool LanPhoneLink::phone_accepts(const std::string& packet_type) const {
  return connection_->peer().accepts(packet_type);
}

bool LanPhoneLink::phone_sends(const std::string& packet_type) const {
  const auto& peer = connection_->peer();
  // A peer that lists nothing either way is taken to send everything; one that lists only incoming
  // types is taken to send none.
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

std::shared_ptr<link::PayloadOffer> LanPhoneLink::offer_payload(std::string& error) {
  if (!payloads_.io || !payloads_.tls || !connection_->is_open()) {
    error = "the link to the phone cannot carry files";
    return nullptr;
  }
  return link::PayloadOffer::listen(*payloads_.io, payloads_.tls, connection_->peer_cert(),
                                    payloads_.offer, error);
}

bool LanPhoneLink::send_with_payload(const std::string& packet_type, const nlohmann::json& body,
                                     std::int64_t size, const link::PayloadOffer& offer) {
  if (!connection_->is_open() || !link::is_valid_packet_type(packet_type)) return false;
  auto packet = link::Packet::make(packet_type, body.is_object() ? body : nlohmann::json::object());
  packet.payload_size = size;
  packet.payload_transfer_info = {{"port", offer.port()}};
  connection_->send(packet);
  return true;
}

std::shared_ptr<link::PayloadFetch> LanPhoneLink::fetch_payload(
    int port, std::optional<std::uint64_t> size, link::PayloadFetch::Sink sink,
    link::PayloadProgress progress, link::PayloadDone done,
    const link::PayloadFetchOptions& options) {
  // The range check has to come before the cast below: 65558 would wrap to port 22.
  if (!payloads_.io || !payloads_.tls || port <= 0 || port > 65535) return nullptr;
  // Only the port comes from the caller; the address is that of this link.
  link::tcp::endpoint from(connection_->remote().address(), static_cast<unsigned short>(port));
  return link::PayloadFetch::start(*payloads_.io, payloads_.tls, connection_->peer_cert(), from,
                                   size, std::move(sink), std::move(progress), std::move(done),
                                   options);
}

}  // namespace halcyra::core
