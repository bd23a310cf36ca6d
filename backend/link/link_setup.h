#pragma once
// Making links: the TCP listener on the first free port of the link range, connections out to
// phones that announced themselves, and the handshake on both (link_handshake.h). What comes out
// is a set-up link with its proven identity; whether it may stay is for the caller to decide.
//
// Handshakes in flight are bounded (each has its setup timeout); past the bound a new TCP
// connection is closed at once. Nothing else is refused here: the caller decides on a link once
// its identity is known. Runs on one io_context thread; every member must be called there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "asio_fwd.h"
#include "identity.h"
#include "link_handshake.h"

namespace halcyra::link {

class LinkSetup {
 public:
  using Established = std::function<void(HandshakeResult result)>;
  using OwnIdentity = std::function<Identity()>;

  LinkSetup(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, OwnIdentity own,
            std::chrono::milliseconds setup_timeout, std::size_t max_handshakes);
  ~LinkSetup();

  // Binds the first free port from `first` to kMaxLinkPort (`first` alone above the range, any
  // port for 0) and starts accepting. Throws std::runtime_error when none is free.
  int listen(int first, Established on_established);
  // Connects to a phone that announced itself at `address` (its tcpPort).
  void connect(const asio::ip::address& address, Identity announced);
  void stop();

  int port() const { return port_; }
  std::size_t handshakes() const { return *handshakes_; }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> incoming(tcp::socket socket);
  asio::awaitable<void> outgoing(asio::ip::address address, Identity announced);
  HandshakeOptions options() const;

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  OwnIdentity own_;
  std::chrono::milliseconds setup_timeout_;
  std::size_t max_handshakes_;
  Established on_established_;
  std::optional<tcp::acceptor> acceptor_;
  int port_ = 0;
  std::shared_ptr<std::size_t> handshakes_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra::link
