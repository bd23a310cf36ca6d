// A LAN link as the domain sees it: the PhoneLink of one established protocol connection.
#pragma once

#include <memory>
#include <string>

#include "core/phone_link.h"
#include "link/certificate.h"
#include "link/link_connection.h"
#include "link/payload_fetch.h"
#include "link/payload_offer.h"

namespace halcyra::core {

// What payloads of a link need: the io_context, our TLS context and where offers listen.
struct PayloadSettings {
  link::asio::io_context* io = nullptr;
  std::shared_ptr<link::asio::ssl::context> tls;
  link::PayloadOfferOptions offer;
};

class LanPhoneLink final : public PhoneLink {
 public:
  // `own_certificate` is ours, for the verification key.
  LanPhoneLink(std::shared_ptr<link::LinkConnection> connection, X509* own_certificate,
               PayloadSettings payloads = {});

  const std::string& device_id() const override { return id_; }
  bool send(const std::string& packet_type, const nlohmann::json& body) override;
  bool phone_accepts(const std::string& packet_type) const override;
  bool phone_sends(const std::string& packet_type) const override;
  void close() override { connection_->close(); }
  void set_paired(bool paired) override;
  int protocol_version() const override { return connection_->peer().protocol_version; }
  std::string certificate_pem() const override;
  std::optional<std::string> verification_key(std::optional<std::int64_t> timestamp) const override;

  link::LinkConnection& connection() { return *connection_; }

  // Payloads go on connections of their own, to or from the address this link came from, and
  // only with the certificate this link proved (a paired device's pinned one).
  // A listener for the phone to fetch from; null with `error` when none can be opened.
  std::shared_ptr<link::PayloadOffer> offer_payload(std::string& error);
  // Queues a packet announcing `size` bytes (-1: unknown) on `offer`'s port.
  bool send_with_payload(const std::string& packet_type, const nlohmann::json& body,
                         std::int64_t size, const link::PayloadOffer& offer);
  // Fetches what the phone announced on `port`.
  std::shared_ptr<link::PayloadFetch> fetch_payload(int port, std::optional<std::uint64_t> size,
                                                    link::PayloadFetch::Sink sink,
                                                    link::PayloadProgress progress,
                                                    link::PayloadDone done,
                                                    const link::PayloadFetchOptions& options = {});

 private:
  std::shared_ptr<link::LinkConnection> connection_;
  link::X509Ptr own_certificate_;
  std::string id_;
  PayloadSettings payloads_;
};

}  // namespace halcyra::core
