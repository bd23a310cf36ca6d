// The page-facing HTTP/WebSocket service on 127.0.0.1.
//
// Each connection is one coroutine on the App's io_context (single thread):
// read header (bounded, timed), check Host, answer CORS preflights, check the
// bearer token, read the body (bounded), then dispatch to the Router or
// upgrade to a WebSocket endpoint. Errors become {"detail": ...} answers; an
// exception in one session is logged and ends only that session. Connections
// that have not yet completed an authorised request share a capped part of
// the connection slots (see ServerLimits).
#pragma once

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "config.h"
#include "http/request_head.h"
#include "http/router.h"

namespace halcyra::http {

struct ServerLimits : RequestLimits {
  std::size_t ws_message_bytes = 1024 * 1024;
  std::size_t ws_queue_bytes = 16 * 1024 * 1024;  // slow reader: dropped past this
  std::size_t max_connections = 512;
  // How many of those connections clients may hold before they complete an authorised
  // request. The rest stay free for the page, so clients that connect and trickle bytes
  // cannot take every slot; once this share is full, the oldest such connection is closed
  // to make way for a new one.
  std::size_t max_unproven_connections = 384;
  int header_timeout_s = 10;
  int idle_timeout_s = 60;
};

class Server {
 public:
  Server(boost::asio::io_context& io, const Config& config, const Router& router,
         ServerLimits limits = {});
  ~Server();

  // Binds 127.0.0.1:port and starts accepting. Throws std::system_error
  // (e.g. address in use).
  void start();
  void stop();
  std::uint16_t port() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace halcyra::http
