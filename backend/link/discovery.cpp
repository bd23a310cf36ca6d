/*
 * Announces this device by UDP broadcast and listens on the same port for others. Two coroutines
 * on one io_context do the work: one receives datagrams and passes accepted identities to the
 * callback, the other repeats the broadcast until a deadline. Both hold a shared flag that the
 * destructor clears, so after each wait they can tell whether the object still exists before
 * touching its members. Nothing is sent or received until start has bound the socket.
 */
#include "discovery.h"

#include "common/log.h"

namespace halcyra::link {

namespace {
constexpr std::chrono::seconds kAnnounceEvery{5};
// The same id is answered at most this often; the table of ids is bounded.
constexpr std::chrono::seconds kPerIdInterval{1};
constexpr std::size_t kRememberedIds = 256;
}  // namespace

Discovery::Discovery(asio::io_context& io, int port, OwnIdentity own, Announced on_announced)
    : io_(io), port_(port), own_(std::move(own)), on_announced_(std::move(on_announced)) {}

// The flag is cleared before the socket closes, because the cancelled receive resumes later, when
// the members are gone.
Discovery::~Discovery() {
  *alive_ = false;
  stop();
}

bool Discovery::start() {
  udp::socket s(io_);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec)
    s.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port_)), ec);
  if (ec) {
    log::warning("link", "discovery off, UDP port ", port_, " unavailable: ", ec.message());
    return false;
  }
  // The socket is stored only once it is bound, so an empty socket_ means discovery never started.
  socket_.emplace(std::move(s));
  asio::co_spawn(io_, receive_loop(), asio::detached);
  return true;
}

void Discovery::stop() {
  boost::system::error_code ec;
  if (socket_) socket_->close(ec);
}

void Discovery::announce() {
  if (!socket_) return;
  // The handler captures the shared string to keep the bytes alive until the send completes.
  auto data = std::make_shared<std::string>(serialize_packet(own_().to_packet()));
  udp::endpoint to(asio::ip::address_v4::broadcast(), static_cast<unsigned short>(port_));
  socket_->async_send_to(asio::buffer(*data), to,
                         [data](boost::system::error_code ec, std::size_t) {
                           if (ec) log::warning("link", "broadcast failed: ", ec.message());
                         });
}

void Discovery::announce_until(std::chrono::system_clock::time_point until) {
  // The deadline only moves later: after 10:02, a call with 10:01 changes nothing. A running loop
  // picks up the new value, so no second one is started.
  announce_until_ = std::max(announce_until_, until);
  if (!announcing_) {
    announcing_ = true;
    asio::co_spawn(io_, announce_loop(), asio::detached);
  }
}

asio::awaitable<void> Discovery::announce_loop() {
  auto alive = alive_;
  asio::steady_timer timer(io_);
  while (*alive && std::chrono::system_clock::now() < announce_until_) {
    announce();
    timer.expires_after(kAnnounceEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !*alive) co_return;
  }
  // Lets a later announce_until start a new loop.
  announcing_ = false;
}

asio::awaitable<void> Discovery::receive_loop() {
  auto alive = alive_;
  // The extra byte reveals oversized datagrams: one that is too long fills the buffer and gives n
  // above the limit, instead of passing as a cut-off line.
  std::string buffer(kMaxIdentityLine + 1, '\0');
  while (*alive && socket_ && socket_->is_open()) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await socket_->async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    if (ec) {
      // These errors mean the socket was closed; others concern a single receive, and the loop
      // goes on.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    if (n > kMaxIdentityLine) continue;
    std::string_view line(buffer.data(), n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ParseResult parsed = parse_packet(line, kMaxIdentityLine);
    if (!parsed.packet) continue;
    IdentityResult id = identity_from_packet(*parsed.packet);
    // Without a TCP port there is nothing for the caller to connect to.
    if (!id.identity || !id.identity->tcp_port) continue;
    // Our own broadcasts can come back to this socket.
    if (id.identity->device_id == own_().device_id) continue;
    auto now = std::chrono::steady_clock::now();
    auto& last = recently_announced_[id.identity->device_id];
    // A dropped repeat leaves the stored time alone: after one at 0 s, another at 0.4 s is ignored
    // and one at 1 s passes.
    if (now - last < kPerIdInterval) continue;
    last = now;
    // The 257th id empties the table; the reference last dangles from here on and must not be
    // used.
    if (recently_announced_.size() > kRememberedIds) recently_announced_.clear();
    on_announced_(from.address(), std::move(*id.identity));
  }
}

}  // namespace halcyra::link
