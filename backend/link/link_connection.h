#pragma once
// One established link: a TLS stream carrying packets both ways, after the
// identity exchange and the TLS handshake (see link_handshake.h). Lives on one
// io_context thread; every member must be called on it.

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "asio_fwd.h"
#include "certificate.h"
#include "identity.h"
#include "line_io.h"
#include "packet.h"

namespace halcyra::link {

class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  using PacketHandler = std::function<void(Packet)>;
  using ClosedHandler = std::function<void(const std::string& reason)>;

  LinkConnection(std::shared_ptr<TlsStream> stream, Identity peer, X509Ptr peer_cert,
                 std::string leftover);
  ~LinkConnection();

  // Starts reading; `on_packet` gets every well-formed packet, `on_closed` is
  // called once when the link ends for any reason (not after close()).
  void start(PacketHandler on_packet, ClosedHandler on_closed);
  void send(const Packet& packet);
  // Writes bytes as they are (test tools only).
  void send_raw(std::string bytes);
  void close();
  // Lines longer than this end the link (tighter before pairing).
  void set_max_line(std::size_t max) { max_line_ = max; }

  const Identity& peer() const { return peer_; }
  X509* peer_cert() const { return peer_cert_.get(); }
  const tcp::endpoint& remote() const { return remote_; }
  bool is_open() const { return !closed_; }
  // "TLSv1.2" or "TLSv1.3".
  std::string tls_version() const;

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void finish(const std::string& reason);

  std::shared_ptr<TlsStream> stream_;
  Identity peer_;
  X509Ptr peer_cert_;
  tcp::endpoint remote_;
  LineBuffer buffer_;
  std::size_t max_line_ = kMaxIdentityLine;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  PacketHandler on_packet_;
  ClosedHandler on_closed_;
};

}  // namespace halcyra::link
