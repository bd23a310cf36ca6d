/*
 * Each port gets a fresh acceptor, so a failed attempt closes itself before the next begins.
 */
#include "port_range.h"

namespace halcyra::link {

std::optional<tcp::acceptor> listen_on_first_free(asio::io_context& io, int first, int last) {
  for (int port = first; port <= last; ++port) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    // Later steps run only while ec is clear; the first failure moves on.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      a.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return a;
  }
  return std::nullopt;
}

}  // namespace halcyra::link
