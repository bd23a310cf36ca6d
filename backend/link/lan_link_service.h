#pragma once
// The backend's side of the LAN protocol: TCP listener, UDP discovery, link
// set-up, pairing joined to the page's flow, and the per-link packet rules.
// Runs on the App's io_context thread; every member must be called there.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_fwd.h"
#include "certificate.h"
#include "core/app.h"
#include "identity.h"
#include "lan_link.h"
#include "link_connection.h"
#include "link_handshake.h"
#include "trust_store.h"

namespace halcyra::link {

struct LanLinkOptions {
  std::filesystem::path config_dir;  // our id, key and certificate
  int first_port = kMinLinkPort;     // 0 = any free port (tests)
  int discovery_port = kMinLinkPort;
  bool broadcast = true;
  std::size_t max_unpaired_links = 42;
  std::chrono::milliseconds setup_timeout{1000};
  std::chrono::seconds pair_timeout{30};
  std::chrono::seconds clock_tolerance{1800};

  // HALCYRA_LINK_PORT, HALCYRA_DISCOVERY_PORT, HALCYRA_NO_BROADCAST,
  // XDG_CONFIG_HOME. Throws std::runtime_error on a malformed value.
  static LanLinkOptions from_environment();
};

class LanLinkService {
 public:
  LanLinkService(App& app, LanLinkOptions options);
  ~LanLinkService();

  // Loads or creates our credentials, binds the ports and starts serving.
  // Throws std::runtime_error when no link port is free.
  void start();
  void stop();

  int tcp_port() const { return tcp_port_; }
  const Identity& identity() const { return own_; }
  X509* certificate() const { return credentials_.cert.get(); }
  // Members a phone needs to reach us, added to every QR payload.
  void contribute_payload(nlohmann::json& payload);
  // Sends our identity by UDP broadcast now.
  void announce();

 private:
  struct Peer;

  Identity current_identity() const;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> incoming(tcp::socket socket);
  asio::awaitable<void> outgoing(asio::ip::address address, Identity announced);
  asio::awaitable<void> discovery_loop();
  asio::awaitable<void> announce_loop();
  void adopt(HandshakeResult result);
  void handle_packet(const std::shared_ptr<Peer>& peer, Packet packet);
  void handle_pair(const std::shared_ptr<Peer>& peer, const Packet& packet);
  void end_pending(const std::shared_ptr<Peer>& peer, bool tell_phone);
  void drop(const std::shared_ptr<Peer>& peer, const std::string& reason);
  std::size_t unpaired_count() const;
  bool is_current(const std::shared_ptr<Peer>& peer) const;

  App& app_;
  LanLinkOptions options_;
  Credentials credentials_;
  std::shared_ptr<asio::ssl::context> tls_;
  // The protocol version each paired phone spoke, so it cannot be talked down.
  std::unique_ptr<FileTrustStore> versions_;
  Identity own_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<udp::socket> discovery_;
  int tcp_port_ = 0;
  std::size_t handshakes_ = 0;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::map<std::string, std::chrono::steady_clock::time_point> recently_announced_;
  std::chrono::system_clock::time_point announce_until_{};
  bool announcing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra::link
