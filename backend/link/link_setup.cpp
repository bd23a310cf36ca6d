/*
 * Turns TCP connections in either direction into finished links and hands them to one callback.
 * listen stores that callback and starts the accept loop, so it has to come before connect.
 * Accepted and outgoing connections get a coroutine each, which runs the matching handshake and
 * logs its failure. The coroutines share a handshake count that bounds them, and an alive flag
 * they test after a wait before touching members again.
 */
#include "link_setup.h"

#include "common/log.h"

#include "port_range.h"

namespace halcyra::link {

namespace {

// Counts one handshake for as long as it lives. The count is shared: a handshake may outlive
// the LinkSetup when the service stops.
class HandshakeSlot {
 public:
  explicit HandshakeSlot(std::shared_ptr<std::size_t> count) : count_(std::move(count)) {
    ++*count_;
  }
  ~HandshakeSlot() { --*count_; }
  // A copy would count down twice for a single count up.
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;

 private:
  std::shared_ptr<std::size_t> count_;
};

// Limits the TCP connect alone; the handshake after it has its own setup time, and the slot is
// held through both.
constexpr std::chrono::seconds kConnectTimeout{5};

}  // namespace

LinkSetup::LinkSetup(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, OwnIdentity own,
                     std::chrono::milliseconds setup_timeout, std::size_t max_handshakes)
    : io_(io),
      tls_(std::move(tls)),
      own_(std::move(own)),
      setup_timeout_(setup_timeout),
      max_handshakes_(max_handshakes) {}

LinkSetup::~LinkSetup() {
  *alive_ = false;
  // The pending accept completes later on the io thread; by then the flag is false and the loop
  // leaves without touching this object.
  stop();
}

HandshakeOptions LinkSetup::options() const {
  HandshakeOptions o;
  // Asked anew for each handshake, so a changed identity applies from the next one on.
  o.own = own_();
  o.setup_timeout = setup_timeout_;
  return o;
}

int LinkSetup::listen(int first, Established on_established) {
  on_established_ = std::move(on_established);
  int last = first == 0 ? 0 : std::max(first, kMaxLinkPort);
  acceptor_ = listen_on_first_free(io_, first, last);
  // Read back from the socket, since for port 0 the system picks the number.
  if (acceptor_) port_ = acceptor_->local_endpoint().port();
  if (!acceptor_) {
    throw std::runtime_error("no free TCP port for phone links between " + std::to_string(first) +
                             " and " + std::to_string(last));
  }
  asio::co_spawn(io_, accept_loop(), asio::detached);
  return port_;
}

void LinkSetup::stop() {
  boost::system::error_code ec;
  // Only the listener closes; handshakes under way run on.
  if (acceptor_) acceptor_->close(ec);
}

asio::awaitable<void> LinkSetup::accept_loop() {
  auto alive = alive_;
  while (*alive && acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    if (ec) {
      // A closed acceptor gives these errors; others are taken to concern one connection, and
      // accepting goes on.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    if (*handshakes_ >= max_handshakes_) {
      // Who connects is not known yet; each waiting handshake ends within its timeout.
      socket.close(ec);
      log::warning("link", "refused a connection: too many handshakes at once");
      continue;
    }
    asio::co_spawn(io_, incoming(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LinkSetup::incoming(tcp::socket socket) {
  auto alive = alive_;
  HandshakeSlot slot(handshakes_);
  boost::system::error_code ec;
  // Taken for the log before the socket is moved away.
  auto remote = socket.remote_endpoint(ec);
  HandshakeResult result = co_await handshake_as_acceptor(std::move(socket), *tls_, options());
  if (!*alive) co_return;
  if (!result.stream) {
    log::warning("link", "refused ", remote.address().to_string(), ": ", result.error);
    co_return;
  }
  on_established_(std::move(result));
}

void LinkSetup::connect(const asio::ip::address& address, Identity announced) {
  // Past the bound the attempt is dropped without a log line or callback.
  if (*handshakes_ >= max_handshakes_) return;
  asio::co_spawn(io_, outgoing(address, std::move(announced)), asio::detached);
}

asio::awaitable<void> LinkSetup::outgoing(asio::ip::address address, Identity announced) {
  auto alive = alive_;
  HandshakeSlot slot(handshakes_);
  auto socket = std::make_shared<tcp::socket>(io_);
  asio::steady_timer timer(io_, kConnectTimeout);
  timer.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](boost::system::error_code ec) {
    // No error means that the time ran out rather than that the timer was cancelled. Closing the
    // socket makes the pending connect fail, which ends the coroutine.
    if (auto s = weak.lock(); s && !ec) s->close(ec);
  });
  boost::system::error_code ec;
  co_await socket->async_connect(
      tcp::endpoint(address, static_cast<unsigned short>(announced.tcp_port.value_or(0))),
      asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (!*alive || ec) co_return;
  // The announced identity is the known peer here, so the certificate must carry the announced
  // device id.
  HandshakeResult result =
      co_await handshake_as_connector(std::move(*socket), *tls_, options(), announced);
  if (!*alive) co_return;
  if (!result.stream) {
    log::warning("link", "could not link to ", address.to_string(), ": ", result.error);
    co_return;
  }
  on_established_(std::move(result));
}

}  // namespace halcyra::link
