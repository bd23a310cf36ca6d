// What the connections of the page-facing service (http/server.h) share: its settings, the
// router, the acceptor and the count of connection slots in use. Only the server's own files
// (server.cpp, http_session.cpp, ws_session.cpp) see it.
#pragma once

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

#include "config.h"
#include "http/router.h"
#include "http/server.h"

namespace halcyra::http {

class HttpSession;

struct Server::Shared {
  boost::asio::io_context& io;
  Config config;
  const Router& router;
  ServerLimits limits;
  boost::asio::ip::tcp::acceptor acceptor;
  std::size_t connections = 0;
  // Connections that have not completed an authorised request yet, oldest first.
  std::list<HttpSession*> unproven;
  std::atomic<std::uint64_t> next_ws_id{1};

  Shared(boost::asio::io_context& i, const Config& c, const Router& r, ServerLimits l)
      : io(i), config(c), router(r), limits(l), acceptor(i) {}
};

}  // namespace halcyra::http
