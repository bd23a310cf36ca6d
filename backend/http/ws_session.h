// One WebSocket connection of the page-facing service: a read loop and a single write queue.
// HttpSession hands its connection over after an authorised upgrade request.
#pragma once

#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "http/server_shared.h"
#include "http/websocket.h"

namespace halcyra::http {

class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  WsSession(boost::beast::tcp_stream&& stream, std::shared_ptr<WsEndpoint> endpoint,
            std::shared_ptr<Server::Shared> shared);

  // Completes the upgrade `req` asks for, then reads until the socket closes.
  boost::asio::awaitable<void> run(Request req);

  void send_text(std::string text) override;
  void send_binary(std::string bytes) override;
  void send_shared(std::shared_ptr<const std::string> data, bool text) override;
  void close() override;
  bool is_open() const override;
  std::size_t queued_bytes() const override;
  std::uint64_t id() const override;

 private:
  void post_send(std::shared_ptr<const std::string> data, bool text);
  void enqueue(std::shared_ptr<const std::string> data, bool text);
  void write_next();
  void do_close();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<WsEndpoint> endpoint_;
  std::shared_ptr<Server::Shared> shared_;
  std::uint64_t id_;
  bool open_ = false;
  bool closing_ = false;
  std::deque<std::pair<std::shared_ptr<const std::string>, bool>> queue_;
  std::size_t queued_ = 0;
};

}  // namespace halcyra::http
