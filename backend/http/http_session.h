// One HTTP connection of the page-facing service, served as http/server.h describes: requests
// in turn until the client leaves, goes quiet, or upgrades to a WebSocket (then WsSession).
#pragma once

#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "http/request_head.h"
#include "http/server_shared.h"

namespace halcyra::http {

class HttpSession {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // Takes a connection slot, counted among the unproven ones until the client completes an
  // authorised request.
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<Server::Shared> shared);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  boost::asio::awaitable<void> run();

  // Closes the oldest unproven connection; false when there is none.
  static bool evict_oldest(Server::Shared& shared);

 private:
  // Leaves the unproven share (for good: a slot once proven is the page's).
  void proven();
  boost::asio::awaitable<bool> write(Response res);
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<bool> preflight(RequestParser& parser, const std::string& origin);
  Response handle(Request& req, std::string path, std::map<std::string, std::string> query,
                  const std::string& origin);
  boost::asio::awaitable<void> upgrade_socket(Request req, const std::string& path,
                                              const std::string& origin);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Server::Shared> shared_;
  std::list<HttpSession*>::iterator place_;
  bool unproven_ = false;
};

}  // namespace halcyra::http
