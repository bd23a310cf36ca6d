/*
 * Serves one client connection as a coroutine: read a header, vet it, read the body, check the
 * token, route the request, write the answer, and repeat while the connection may stay open. The
 * bool from write() and preflight() carries that last decision back to the loop in serve(). Until
 * its first authorised request the session sits on a shared list of unproven connections, from
 * which evict_oldest() can close it. An upgrade hands the socket to a WsSession and ends the loop.
 */
#include "http/http_session.h"

#include <utility>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "http/access.h"
#include "http/ws_session.h"

namespace halcyra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

using Request = HttpSession::Request;
using Response = HttpSession::Response;

namespace {

// Invalid UTF-8 in the detail is replaced rather than refused. The default handler of dump() would
// throw, and an error answer would then end the session instead of reaching the client.
std::string detail_body(const std::string& detail) {
  return nlohmann::json{{"detail", detail}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

// The admitted request origin, or empty.
std::string admitted_origin(const Request& req, const Config& config) {
  auto it = req.find(bhttp::field::origin);
  if (it == req.end()) return {};
  std::string origin(it->value());
  // A refused origin and an absent one look the same to callers: both give an empty string, and
  // the answer carries no CORS headers.
  return origin_admitted(origin, config.origins) ? origin : std::string();
}

Response make_response(const Request& req, unsigned status, const std::string& origin) {
  Response res;
  res.version(req.version() ? req.version() : 11);
  res.result(status);
  res.keep_alive(req.keep_alive());
  if (!origin.empty()) {
    // The allowed origin is echoed from the request, so the answer differs by origin, and Vary
    // tells caches not to hand it to another one.
    res.set(bhttp::field::access_control_allow_origin, origin);
    res.set(bhttp::field::vary, "Origin");
  }
  res.set(bhttp::field::cache_control, "no-store");
  return res;
}

Response json_response(const Request& req, unsigned status, std::string body,
                       const std::string& origin) {
  Response res = make_response(req, status, origin);
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

Response error_response(const Request& req, unsigned status, const std::string& detail,
                        const std::string& origin) {
  return json_response(req, status, detail_body(detail), origin);
}

// Methods without a counterpart, HEAD among them, give nullopt, which handle() answers with 405.
// OPTIONS does not get this far, since serve() treats it as a preflight.
std::optional<Method> to_method(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
      return Method::get;
    case bhttp::verb::post:
      return Method::post;
    case bhttp::verb::delete_:
      return Method::del;
    case bhttp::verb::put:
      return Method::put;
    case bhttp::verb::patch:
      return Method::patch;
    default:
      return std::nullopt;
  }
}

// Splits "/a/b?x=1" into path and decoded query members.
bool split_target(std::string_view target, std::string& path,
                  std::map<std::string, std::string>& query) {
  // "/sms/thread?id=4&limit=20" gives the path "/sms/thread" and the members id=4 and limit=20.
  // The path is left undecoded here; false means that a query member could not be decoded.
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto next = rest.find('&', pos);
    if (next == std::string_view::npos) next = rest.size();
    auto item = rest.substr(pos, next - pos);
    if (!item.empty()) {
      // The first '=' divides the member: "a=1=2" gives a the value "1=2", and a bare "a" gives it
      // an empty one.
      auto eq = item.find('=');
      auto key = percent_decode(item.substr(0, eq), true);
      auto value = percent_decode(eq == std::string_view::npos ? "" : item.substr(eq + 1), true);
      if (!key || !value) return false;
      // A repeated key keeps its last value.
      query[*key] = *value;
    }
    // After the last member next equals the size, so pos goes one past it and the loop ends.
    pos = next + 1;
  }
  return true;
}

// Ends without an answer: the peer left, went quiet, or we closed the connection.
bool quiet_end(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Server::Shared> shared)
    : stream_(std::move(socket)), shared_(std::move(shared)) {
  // Appending keeps the list in order of arrival, oldest first. The stored iterator stays valid
  // while other sessions come and go, because a std::list does not move its elements.
  ++shared_->connections;
  place_ = shared_->unproven.insert(shared_->unproven.end(), this);
  unproven_ = true;
}

HttpSession::~HttpSession() {
  // The list holds raw pointers, so a session that was never proven must take itself off before it
  // is destroyed.
  proven();
  --shared_->connections;
}

awaitable<void> HttpSession::run() {
  try {
    // Read and write failures arrive in serve() as error codes. What is caught here is anything
    // else, and it ends this connection only.
    co_await serve();
  } catch (const std::exception& e) {
    log::error("http", "session failed: ", e.what());
  }
}

bool HttpSession::evict_oldest(Server::Shared& shared) {
  if (shared.unproven.empty()) return false;
  // Eviction closes the socket but does not lower the connection count; that happens in the
  // destructor, once the evicted session has wound down.
  HttpSession* oldest = shared.unproven.front();
  oldest->proven();  // off the list; it is not coming back
  // Its pending read ends with operation_aborted and the session winds down.
  oldest->stream_.close();
  return true;
}

void HttpSession::proven() {
  // Makes repeated calls harmless: after an eviction or a first authorised request the destructor
  // calls this again, and place_ must not be erased twice.
  if (!unproven_) return;
  shared_->unproven.erase(place_);
  unproven_ = false;
}

awaitable<bool> HttpSession::write(Response res) {
  beast::error_code ec;
  // Each answer gets a fresh idle period, so time already spent reading does not count against the
  // write.
  stream_.expires_after(std::chrono::seconds(shared_->limits.idle_timeout_s));
  bool keep = res.keep_alive();
  co_await bhttp::async_write(stream_, res, asio::redirect_error(use_awaitable, ec));
  // False if the write failed or the answer announced a close; either way the caller must stop
  // using the connection for requests.
  co_return !ec && keep;
}

awaitable<void> HttpSession::serve() {
  const auto& cfg = shared_->config;
  const auto& limits = shared_->limits;
  bool first = true;
  for (;;) {
    // A parser handles a single message, so each round makes a new one. buffer_ outlives the
    // rounds because a read may already have taken in bytes of the next request.
    RequestParser parser;
    bound_parser(parser, limits);
    beast::error_code ec;
    // A new connection has header_timeout_s to deliver its first header; between later requests
    // the idle timeout applies.
    stream_.expires_after(
        std::chrono::seconds(first ? limits.header_timeout_s : limits.idle_timeout_s));
    first = false;
    co_await bhttp::async_read_header(stream_, buffer_, parser,
                                      asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Stands in for a request whose header could not be parsed: the answer is HTTP/1.1, closes
      // the connection and has no origin to echo.
      Request none;
      none.version(11);
      none.keep_alive(false);
      if (ec == bhttp::error::body_limit) {
        // The declared length is over the limit; the header itself is complete.
        Request& head = parser.get();
        head.keep_alive(false);
        co_await write(
            error_response(head, 413, "Request body is too large", admitted_origin(head, cfg)));
      } else if (ec == bhttp::error::header_limit)
        co_await write(error_response(none, 431, "Request headers are too large", {}));
      else if (!quiet_end(ec))
        co_await write(error_response(none, 400, "Malformed HTTP request", {}));
      break;
    }
    Request& head = parser.get();
    // Copied out as a string because it is still needed after release() has moved the request out
    // of the parser.
    std::string origin = admitted_origin(head, cfg);

    // Nothing of the body is read before this: a refusal here ends the connection.
    if (auto refusal = refuse_head(parser, limits, cfg.port)) {
      head.keep_alive(false);
      co_await write(error_response(head, refusal->status, refusal->detail, origin));
      break;
    }
    // Browsers send a preflight without credentials, so it has to be answered before the token
    // check.
    if (head.method() == bhttp::verb::options) {
      bool ok = co_await preflight(parser, origin);
      if (!ok) break;
      continue;
    }

    bool upgrade = ws::is_upgrade(head);
    // Browser scripts cannot set an Authorization header on a WebSocket, so there the token
    // travels as the subprotocol. This is worked out now because head is not used once the parser
    // has released the message.
    bool authorized =
        upgrade ? subprotocol_matches(head[bhttp::field::sec_websocket_protocol], cfg.ui_token)
                : bearer_matches(head[bhttp::field::authorization], cfg.ui_token);

    // Read the body even for refusals so keep-alive stays in step.
    stream_.expires_after(std::chrono::seconds(limits.idle_timeout_s));
    co_await bhttp::async_read(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
    Request req = parser.release();
    // Catches a body that declared no length, such as a chunked one, and outgrew the limit while
    // being read. The rest of it is still unread, so the connection cannot be kept.
    if (ec == bhttp::error::body_limit) {
      req.keep_alive(false);
      co_await write(error_response(req, 413, "Request body is too large", origin));
      break;
    }
    if (ec) {
      if (!quiet_end(ec)) {
        req.keep_alive(false);
        co_await write(error_response(req, 400, "Malformed HTTP request", origin));
      }
      break;
    }

    // Checked before the path is looked at, so without the token a known and an unknown route
    // answer alike. A plain request may be retried on the same connection; a failed upgrade closes
    // it.
    if (!authorized) {
      if (upgrade) req.keep_alive(false);
      if (!co_await write(error_response(req, 401, "Missing or invalid access token", origin)))
        break;
      continue;
    }
    // Reached only with a valid token and a completely read request; from here on evict_oldest()
    // no longer finds this session.
    proven();

    std::string path;
    std::map<std::string, std::string> query;
    if (!split_target(req.target(), path, query)) {
      if (!co_await write(error_response(req, 400, "Malformed request path", origin))) break;
      continue;
    }

    if (upgrade) {
      co_await upgrade_socket(std::move(req), path, origin);
      // Returns instead of breaking, since stream_ may have been moved into the WebSocket session
      // and the shutdown below must not touch it.
      co_return;
    }

    if (!co_await write(handle(req, std::move(path), std::move(query), origin))) break;
  }
  beast::error_code ignored;
  // Tells the client that no more data follows. The error is ignored because the peer may have
  // left or the socket may already be closed.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<bool> HttpSession::preflight(RequestParser& parser, const std::string& origin) {
  beast::error_code ec;
  // Reads the request to its end so that the next one starts at the right byte. The deadline set
  // before the header read still applies.
  co_await bhttp::async_read(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
  Request req = parser.release();
  if (ec) {
    req.keep_alive(false);
    co_await write(error_response(req, ec == bhttp::error::body_limit ? 413 : 400,
                                  "Malformed preflight request", {}));
    co_return false;
  }
  if (origin.empty()) co_return co_await write(error_response(req, 403, "Origin not allowed", {}));
  if (!preflight_method_allowed(req[bhttp::field::access_control_request_method]) ||
      !preflight_headers_allowed(req[bhttp::field::access_control_request_headers])) {
    co_return co_await write(
        error_response(req, 403, "Method or headers not allowed by CORS", origin));
  }
  Response res = make_response(req, 204, origin);
  res.set(bhttp::field::access_control_allow_methods, "GET, POST, DELETE");
  res.set(bhttp::field::access_control_allow_headers, "Authorization, Content-Type");
  // Lets the browser reuse this answer for 600 seconds, ten minutes, before it asks again.
  res.set(bhttp::field::access_control_max_age, "600");
  res.prepare_payload();
  co_return co_await write(std::move(res));
}

Response HttpSession::handle(Request& req, std::string path,
                             std::map<std::string, std::string> query, const std::string& origin) {
  auto method = to_method(req.method());
  if (!method) return error_response(req, 405, "Method not allowed", origin);
  // The body is moved into the context; req is used afterwards only for its version and keep-alive
  // setting.
  RequestContext ctx(*method, std::move(path), std::move(req.body()));
  ctx.query = std::move(query);
  std::string allow;
  try {
    Reply reply = shared_->router.dispatch(ctx, &allow);
    if (!reply.body) return make_response(req, reply.status, origin);
    return json_response(req, reply.status,
                         reply.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         origin);
  } catch (const HttpError& e) {
    // HttpError derives from std::exception, so its handler has to come first, or a deliberate 404
    // would turn into a 500.
    Response res = error_response(req, e.status(), e.detail(), origin);
    // dispatch() fills in allow, and it is sent only with a 405.
    if (e.status() == 405 && !allow.empty()) res.set(bhttp::field::allow, allow);
    return res;
  } catch (const std::exception& e) {
    // The exception's text goes to the log alone; the client gets a fixed message.
    log::error("http", "request ", ctx.path(), " failed: ", e.what());
    return error_response(req, 500, "Internal error", origin);
  }
}

awaitable<void> HttpSession::upgrade_socket(Request req, const std::string& path,
                                            const std::string& origin) {
  // Refusals are sent as ordinary HTTP answers before any handshake. An unknown path is reported
  // ahead of a bad origin.
  auto endpoint = shared_->router.websocket(path);
  std::string detail;
  unsigned status = 0;
  if (!endpoint) {
    status = 404;
    detail = "Not found";
  } else if (origin.empty()) {
    // WebSockets have no CORS: only the page may open them.
    status = 403;
    detail = "Origin not allowed";
  }
  if (status) {
    req.keep_alive(false);
    co_await write(error_response(req, status, detail, origin));
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  auto session = std::make_shared<WsSession>(std::move(stream_), endpoint, shared_);
  // Awaiting keeps this object alive while the WebSocket session runs, so its connection slot
  // stays counted until then.
  co_await session->run(std::move(req));
}

}  // namespace halcyra::http
