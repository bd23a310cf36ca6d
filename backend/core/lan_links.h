// Phones over the LAN: puts the KDE Connect link (backend/link) to work for the domain. Owns our
// credentials, the listener and connector (LinkSetup) and discovery; lets in the links that
// LinkAdmission admits, hands each to its RemoteDevice as a LanPhoneLink, and feeds it the
// link's packets. Adds what a phone needs to reach us to every pairing code.
//
// Runs on the Domain's io_context thread; every member must be called there.
#pragma once

#include <memory>

#include "core/domain.h"
#include "core/link_admission.h"
#include "link/asio_fwd.h"
#include "link/certificate.h"
#include "link/discovery.h"
#include "link/identity.h"
#include "link/link_setup.h"

namespace halcyra::core {

class LanLinks {
 public:
  explicit LanLinks(Domain& domain);
  ~LanLinks();
  LanLinks(const LanLinks&) = delete;
  LanLinks& operator=(const LanLinks&) = delete;

  // Loads or makes our credentials, binds the ports and starts serving. Throws
  // std::runtime_error when no link port is free or the credentials cannot be kept.
  void start();
  void stop();

  int tcp_port() const { return setup_ ? setup_->port() : 0; }
  const link::Identity& identity() const { return own_; }

 private:
  // Our identity with what we handle today.
  link::Identity current_identity() const;
  void established(link::HandshakeResult result);
  void announced(const link::asio::ip::address& address, link::Identity identity);
  void contribute_payload(nlohmann::json& payload);

  Domain& domain_;
  const LinkConfig& config_;
  LinkAdmission admission_;
  link::Credentials credentials_;
  std::shared_ptr<link::asio::ssl::context> tls_;
  link::Identity own_;
  std::unique_ptr<link::LinkSetup> setup_;
  std::unique_ptr<link::Discovery> discovery_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra::core
