#pragma once
// UDP discovery on the LAN: phones announcing themselves are reached by a TCP connection (the
// caller makes it), and we announce ourselves by broadcast when asked, and again every 5 s
// until a given time (while a pairing code is on screen).
//
// Runs on one io_context thread; every member must be called there.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "asio_fwd.h"
#include "identity.h"

namespace halcyra::link {

class Discovery {
 public:
  // Our identity as announced (tcpPort included).
  using OwnIdentity = std::function<Identity()>;
  // A phone announced itself from `address`; the caller decides whether to reach it.
  using Announced = std::function<void(const asio::ip::address& address, Identity identity)>;

  Discovery(asio::io_context& io, int port, OwnIdentity own, Announced on_announced);
  ~Discovery();

  // Binds the UDP port; false (logged) when it is not available: links still work, only
  // discovery is off.
  bool start();
  void stop();
  // One broadcast now.
  void announce();
  // Broadcasts now and every 5 s until `until`.
  void announce_until(std::chrono::system_clock::time_point until);

 private:
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> announce_loop();

  asio::io_context& io_;
  int port_;
  OwnIdentity own_;
  Announced on_announced_;
  std::optional<udp::socket> socket_;
  std::map<std::string, std::chrono::steady_clock::time_point> recently_announced_;
  std::chrono::system_clock::time_point announce_until_{};
  bool announcing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra::link
