#include "link_connection.h"

#include <openssl/ssl.h>

#include "common/log.h"
#include "line_io.h"

namespace halcyra::link {

namespace {

// Reading a line of some MiB as JSON takes tens of milliseconds. Lines that long are read on a
// thread of their own, so the io thread goes on answering the page and the other phones; the
// link waits for its own packet meanwhile, which keeps its packets in order.
constexpr std::size_t kParseAsideFrom = 64 * 1024;

asio::thread_pool& parse_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<ParseResult> parse_aside(std::string line, std::size_t max) {
  co_return parse_packet(line, max);
}

}  // namespace

LinkConnection::LinkConnection(std::shared_ptr<TlsStream> stream, Identity peer, X509Ptr peer_cert,
                               std::string leftover)
    : stream_(std::move(stream)),
      peer_(std::move(peer)),
      peer_cert_(std::move(peer_cert)),
      buffer_{std::move(leftover)} {
  boost::system::error_code ec;
  remote_ = stream_->lowest_layer().remote_endpoint(ec);
  // The protocol has no heartbeat; keepalive finds peers that vanished.
  stream_->lowest_layer().set_option(asio::socket_base::keep_alive(true), ec);
}

LinkConnection::~LinkConnection() {
  boost::system::error_code ec;
  stream_->lowest_layer().close(ec);
}

std::string LinkConnection::tls_version() const {
  return SSL_get_version(stream_->native_handle());
}

void LinkConnection::start(PacketHandler on_packet, ClosedHandler on_closed) {
  on_packet_ = std::move(on_packet);
  on_closed_ = std::move(on_closed);
  asio::co_spawn(
      stream_->get_executor(), [self = shared_from_this()] { return self->read_loop(); },
      asio::detached);
}

void LinkConnection::send(const Packet& packet) { send_raw(serialize_packet(packet)); }

void LinkConnection::send_raw(std::string bytes) {
  if (closed_) return;
  if (queued_bytes_ + bytes.size() > kMaxQueuedBytes) {
    // A peer that stops reading must not make us hold its backlog forever.
    asio::post(stream_->get_executor(),
               [self = shared_from_this()] { self->finish("peer stopped reading"); });
    return;
  }
  queued_bytes_ += bytes.size();
  queue_.push_back(std::move(bytes));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(
        stream_->get_executor(), [self = shared_from_this()] { return self->write_loop(); },
        asio::detached);
  }
}

void LinkConnection::close() {
  if (closed_) return;
  closed_ = true;
  on_packet_ = nullptr;
  on_closed_ = nullptr;
  boost::system::error_code ec;
  stream_->lowest_layer().close(ec);
}

void LinkConnection::finish(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  stream_->lowest_layer().close(ec);
  auto handler = std::move(on_closed_);
  on_packet_ = nullptr;
  if (handler) handler(reason);
}

asio::awaitable<void> LinkConnection::read_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    LineResult r = co_await read_line(*stream_, buffer_, max_line_);
    if (closed_) co_return;
    if (!r.line) {
      finish(r.error == LineError::too_long ? "line over the size limit" : "connection closed");
      co_return;
    }
    if (r.line->empty()) continue;
    ParseResult parsed;
    if (r.line->size() < kParseAsideFrom) {
      parsed = parse_packet(*r.line, max_line_);
    } else {
      // A plain function rather than a lambda: g++ 12 frees a lambda's captures twice when the
      // lambda is a temporary of a co_await.
      parsed = co_await asio::co_spawn(parse_pool(), parse_aside(std::move(*r.line), max_line_),
                                       asio::use_awaitable);
      if (closed_) co_return;
    }
    if (!parsed.packet) {
      // One bad packet is dropped; the link itself stays usable.
      log::warning("link", "dropped a packet from ", peer_.device_id, ": ", parsed.error);
      continue;
    }
    // A copy: the handler may close the link, which drops on_packet_.
    if (auto handler = on_packet_) handler(std::move(*parsed.packet));
  }
}

asio::awaitable<void> LinkConnection::write_loop() {
  auto self = shared_from_this();
  while (!queue_.empty() && !closed_) {
    boost::system::error_code ec;
    co_await asio::async_write(*stream_, asio::buffer(queue_.front()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      writing_ = false;
      finish("write failed");
      co_return;
    }
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  writing_ = false;
}

}  // namespace halcyra::link
