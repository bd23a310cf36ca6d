#include "http/server.h"

#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <memory>

#include "http/http_session.h"
#include "http/server_shared.h"

namespace halcyra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

awaitable<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await shared->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) co_return;
    if (ec) continue;
    const auto& limits = shared->limits;
    if (shared->unproven.size() >= limits.max_unproven_connections ||
        shared->connections >= limits.max_connections) {
      // Make way at the cost of the oldest client that has not shown it is the page; when
      // every slot is the page's, the newcomer is the one turned away.
      if (!HttpSession::evict_oldest(*shared)) {
        socket.close(ec);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Created here, so the next accept already counts it.
    auto session = std::make_shared<HttpSession>(std::move(socket), shared);
    asio::co_spawn(
        shared->io, [session]() -> awaitable<void> { co_await session->run(); }, asio::detached);
  }
}

}  // namespace

Server::Server(asio::io_context& io, const Config& config, const Router& router,
               ServerLimits limits)
    : shared_(std::make_shared<Shared>(io, config, router, limits)) {}

Server::~Server() { stop(); }

void Server::start() {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), shared_->config.port);
  auto& a = shared_->acceptor;
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(shared_->io, accept_loop(shared_), asio::detached);
}

void Server::stop() {
  beast::error_code ec;
  shared_->acceptor.close(ec);
}

std::uint16_t Server::port() const { return shared_->acceptor.local_endpoint().port(); }

}  // namespace halcyra::http
