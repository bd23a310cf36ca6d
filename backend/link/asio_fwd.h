#pragma once
// Boost.Asio with coroutines, the way every link unit includes it.

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace halcyra::link {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using TlsStream = asio::ssl::stream<tcp::socket>;
}  // namespace halcyra::link
