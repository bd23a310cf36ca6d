/*
 * Runs one WebSocket connection: a coroutine reads messages and hands them to the endpoint, while
 * outgoing messages wait in a queue. run() accepts the handshake, calls on_open, loops over reads
 * and ends with on_close. Sends meet in enqueue(), which starts a write if none is running; the
 * completion handler in write_next() then starts the next. open_ and closing_ gate the queue, so
 * sends made before the handshake or once a close has begun are dropped.
 */
#include "http/ws_session.h"

#include <utility>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>

#include "common/log.h"

namespace halcyra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

// id_ is read through shared_, so the class must declare shared_ before id_.
WsSession::WsSession(beast::tcp_stream&& stream, std::shared_ptr<WsEndpoint> endpoint,
                     std::shared_ptr<Server::Shared> shared)
    : ws_(std::move(stream)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      id_(shared_->next_ws_id++) {}

awaitable<void> WsSession::run(Request req) {
  auto self = shared_from_this();
  // The WebSocket stream has timeouts of its own, set below; the TCP stream's timer would
  // interfere with them.
  beast::get_lowest_layer(ws_).expires_never();
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(shared_->limits.header_timeout_s);
  // No pings: an idle service must not wake up; loopback peers close cleanly.
  timeouts.idle_timeout = ws::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(shared_->limits.ws_message_bytes);
  std::string protocol(req[bhttp::field::sec_websocket_protocol]);
  ws_.set_option(ws::stream_base::decorator([protocol](ws::response_type& res) {
    res.set(bhttp::field::sec_websocket_protocol, protocol);
  }));
  beast::error_code ec;
  co_await ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
  // A failed handshake ends here, so on_close is not called without an on_open before it.
  if (ec) co_return;
  // Set before on_open, because enqueue() would drop a message sent from that callback.
  open_ = true;
  endpoint_->on_open(self);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    std::string data = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so it has to be emptied or the next message would start
    // with this one.
    buffer.consume(buffer.size());
    try {
      endpoint_->on_message(self, data, ws_.got_text());
    } catch (const std::exception& e) {
      log::error("http", "websocket handler failed: ", e.what());
    }
  }
  open_ = false;
  queue_.clear();
  queued_ = 0;
  endpoint_->on_close(self);
}

void WsSession::send_text(std::string text) {
  post_send(std::make_shared<const std::string>(std::move(text)), true);
}

void WsSession::send_binary(std::string bytes) {
  post_send(std::make_shared<const std::string>(std::move(bytes)), false);
}

void WsSession::send_shared(std::shared_ptr<const std::string> data, bool text) {
  if (data) post_send(std::move(data), text);
}

void WsSession::close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->open_ || self->closing_) return;
    self->closing_ = true;
    // With messages still queued, the write handler closes the stream once the last has gone out.
    if (self->queue_.empty()) self->do_close();
  });
}

bool WsSession::is_open() const { return open_; }
std::size_t WsSession::queued_bytes() const { return queued_; }
std::uint64_t WsSession::id() const { return id_; }

void WsSession::post_send(std::shared_ptr<const std::string> data, bool text) {
  auto job = [self = shared_from_this(), data = std::move(data), text]() mutable {
    self->enqueue(std::move(data), text);
  };
  // On the service's thread the message is queued at once, so queued_bytes() counts it when the
  // call returns.
  if (shared_->io.get_executor().running_in_this_thread())
    job();
  else
    asio::post(ws_.get_executor(), std::move(job));
}

void WsSession::enqueue(std::shared_ptr<const std::string> data, bool text) {
  if (!open_ || closing_) return;
  queued_ += data->size();
  queue_.emplace_back(std::move(data), text);
  // The total includes the message being written: under the default 16 MiB, 15 MiB waiting plus a
  // new 2 MiB closes the socket.
  if (queued_ > shared_->limits.ws_queue_bytes) {
    // A reader this far behind is gone or hostile.
    beast::get_lowest_layer(ws_).socket().close();
    return;
  }
  // The front entry stays queued while it is written, so a size of 1 means no write is running.
  if (queue_.size() == 1) write_next();
}

void WsSession::write_next() {
  auto& front = queue_.front();
  ws_.text(front.second);
  ws_.async_write(asio::buffer(*front.first),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    // run() may have cleared the queue while this write was pending.
                    if (self->queue_.empty()) return;
                    self->queued_ -= self->queue_.front().first->size();
                    self->queue_.pop_front();
                    if (ec) {
                      self->queue_.clear();
                      self->queued_ = 0;
                      return;
                    }
                    if (!self->queue_.empty())
                      self->write_next();
                    else if (self->closing_)
                      self->do_close();
                  });
}

void WsSession::do_close() {
  ws_.async_close(ws::close_code::normal, [self = shared_from_this()](beast::error_code) {});
}

}  // namespace halcyra::http
