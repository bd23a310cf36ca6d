// A LAN link as the domain sees it: the PhoneLink of one established protocol connection.
#pragma once

#include <memory>
#include <string>

#include "core/phone_link.h"
#include "link/certificate.h"
#include "link/link_connection.h"

namespace halcyra::core {

class LanPhoneLink final : public PhoneLink {
 public:
  // `own_certificate` is ours, for the verification key.
  LanPhoneLink(std::shared_ptr<link::LinkConnection> connection, X509* own_certificate);

  const std::string& device_id() const override { return id_; }
  bool is_remote() const override { return false; }
  bool send(const std::string& packet_type, const nlohmann::json& body) override;
  bool phone_accepts(const std::string& packet_type) const override;
  bool phone_sends(const std::string& packet_type) const override;
  void close() override { connection_->close(); }
  void set_paired(bool paired) override;
  int protocol_version() const override { return connection_->peer().protocol_version; }
  std::string certificate_pem() const override;
  std::optional<std::string> verification_key(std::optional<std::int64_t> timestamp) const override;

  link::LinkConnection& connection() { return *connection_; }

 private:
  std::shared_ptr<link::LinkConnection> connection_;
  link::X509Ptr own_certificate_;
  std::string id_;
};

}  // namespace halcyra::core
