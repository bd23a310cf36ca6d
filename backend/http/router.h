// Route table of the page-facing HTTP/WebSocket service.
//
// Routes are a method plus a path pattern whose `{name}` segments match one
// non-empty path segment (percent-decoded) and land in RequestContext::params.
// Handlers run on the service's single io_context thread, so they may touch
// the device model without locks; they must not block.
//
// A handler returns a Reply (a JSON body with 200, or no_content() for 204) or
// throws HttpError{status, detail}. Any other exception becomes a 500 with a
// generic detail; the connection and the process carry on.
//
// Authentication, Host/Origin checks, CORS and body limits are done by the
// server before a handler is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_error.h"
#include "http/websocket.h"

namespace halcyra::http {

enum class Method { get, post, del, put, patch };

std::string_view method_name(Method m);

class RequestContext {
 public:
  RequestContext(Method method, std::string path, std::string body);

  Method method() const { return method_; }
  // Decoded path without the query.
  const std::string& path() const { return path_; }
  // Raw body bytes (at most the server's body limit).
  const std::string& body() const { return body_; }

  // Path parameters by pattern name; param() throws 404 if absent (a route bug).
  std::map<std::string, std::string> params;
  // Decoded query parameters (last value wins).
  std::map<std::string, std::string> query;
  const std::string& param(const std::string& name) const;

  // The body parsed as JSON. An empty body reads as an empty object; anything
  // unparsable, or nested deeper than kMaxJsonDepth, throws 400.
  const nlohmann::json& json() const;
  // Field helpers for object bodies; they throw 400 naming the field when it is
  // missing or of the wrong type.
  std::string require_string(const std::string& field) const;
  std::int64_t require_int(const std::string& field) const;
  bool require_bool(const std::string& field) const;
  std::optional<std::string> optional_string(const std::string& field) const;
  std::optional<std::int64_t> optional_int(const std::string& field) const;
  std::optional<bool> optional_bool(const std::string& field) const;

 private:
  const nlohmann::json& object_body() const;

  Method method_;
  std::string path_;
  std::string body_;
  mutable std::optional<nlohmann::json> json_;
};

struct Reply {
  unsigned status = 200;
  std::optional<nlohmann::json> body;  // empty only for 204

  Reply(nlohmann::json b) : body(std::move(b)) {}  // NOLINT: implicit by design
  Reply(unsigned s, nlohmann::json b) : status(s), body(std::move(b)) {}
  static Reply no_content() { return Reply(); }

 private:
  Reply() : status(204) {}
};

using Handler = std::function<Reply(RequestContext&)>;

class Router {
 public:
  // Registering the same method and pattern twice throws std::logic_error.
  void add(Method method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add(Method::get, std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add(Method::post, std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add(Method::del, std::move(pattern), std::move(h)); }

  // WebSocket endpoint at an exact path (no parameters). Authentication,
  // subprotocol echo and Origin checks happen before the endpoint sees it.
  void add_websocket(std::string path, std::shared_ptr<WsEndpoint> endpoint);

  // Dispatches a request: 404 for an unknown path, 405 when the path exists
  // with other methods. Throws HttpError; `allow` gets the allowed methods on 405.
  Reply dispatch(RequestContext& ctx, std::string* allow = nullptr) const;

  std::shared_ptr<WsEndpoint> websocket(std::string_view path) const;

 private:
  struct Route {
    Method method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::map<std::string, std::shared_ptr<WsEndpoint>, std::less<>> websockets_;
};

// Splits "/a/b%20c" into decoded segments {"a", "b c"}; nullopt on invalid
// percent-encoding or an encoded NUL.
std::optional<std::vector<std::string>> split_path(std::string_view path);
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace halcyra::http
