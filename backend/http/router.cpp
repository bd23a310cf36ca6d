/*
 * Matches a request's method and path against the registered routes, calls the handler found, and
 * gives it typed reads of the JSON body. Patterns and request paths go through the same
 * split_path, so they are compared segment by segment after percent-decoding. dispatch fills
 * ctx.params before it calls the handler, which can then use param(). The field helpers reach the
 * body through object_body() and json(), which parses on first use and keeps the result. Bad
 * requests surface as HttpError, mistakes in registration as std::logic_error.
 */
#include "http/router.h"

#include <stdexcept>

#include "common/bounded_json.h"

namespace halcyra::http {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::del:
      return "DELETE";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
  }
  // Reached only when m holds a value outside the enum, since every enumerator returns above.
  return "GET";
}

namespace {

// Gives 0 to 15 for a hex digit of either case ('b' gives 11) and -1 for other characters, so
// callers test for a negative.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Integers and fractions share one wording, so 1.5 in an integer field is answered "must be an
// integer, got a number".
std::string type_name(const nlohmann::json& v) {
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_null()) return "null";
  if (v.is_array()) return "a list";
  return "an object";
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Keeps the two reads below inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it,
      // while "%41" has size 3 and goes on.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return std::nullopt;
      out.push_back(decoded);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before it decodes, so an encoded slash stays inside its segment: "/a%2Fb" gives the
// single segment "a/b".
std::optional<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::size_t pos = 1;
  // The test is <= so that the end of the path still gets a round: for "/a/", pos reaches 3, equal
  // to the size, and the empty last segment is added.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto decoded = percent_decode(path.substr(pos, next - pos));
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
    pos = next + 1;
  }
  // "/" yields one empty segment; a trailing slash an empty last one.
  return segments;
}

RequestContext::RequestContext(Method method, std::string path, std::string body)
    : method_(method), path_(std::move(path)), body_(std::move(body)) {}

const std::string& RequestContext::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) throw HttpError(404, "Missing path parameter " + name);
  return it->second;
}

// The value is kept in json_, so references handed out stay good while the context lives. A failed
// parse stores nothing; a later call parses and throws again.
const nlohmann::json& RequestContext::json() const {
  if (!json_) {
    bool blank = body_.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank) {
      json_ = nlohmann::json::object();
    } else {
      auto parsed = parse_bounded_json(body_);
      if (!parsed) throw HttpError(400, "Malformed or too deeply nested JSON body");
      json_ = std::move(*parsed);
    }
  }
  return *json_;
}

const nlohmann::json& RequestContext::object_body() const {
  const auto& j = json();
  if (!j.is_object()) throw HttpError(400, "Request body must be a JSON object");
  return j;
}

namespace {

// Returns a pointer into the cached body. A null value counts as absent for an optional field, but
// for a required one it is returned, so the caller's type check answers "got null" instead of
// "Missing field".
const nlohmann::json* field(const nlohmann::json& body, const std::string& name, bool required) {
  auto it = body.find(name);
  if (it == body.end() || (!required && it->is_null())) {
    if (required) throw HttpError(400, "Missing field '" + name + "'");
    return nullptr;
  }
  return &*it;
}

[[noreturn]] void wrong_type(const std::string& name, const char* expected,
                             const nlohmann::json& got) {
  throw HttpError(400, "Field '" + name + "' must be " + expected + ", got " + type_name(got));
}

}  // namespace

std::string RequestContext::require_string(const std::string& name) const {
  // With required set, field() throws rather than return nullptr, so v needs no null check here or
  // in the other require_ methods.
  auto* v = field(object_body(), name, true);
  if (!v->is_string()) wrong_type(name, "text", *v);
  return v->get<std::string>();
}

std::int64_t RequestContext::require_int(const std::string& name) const {
  auto* v = field(object_body(), name, true);
  if (!v->is_number_integer()) wrong_type(name, "an integer", *v);
  // The JSON library holds parsed non-negative integers as unsigned, so 9223372036854775808, one
  // past INT64_MAX, passes the type check above and would come out negative from the conversion
  // below.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)
    throw HttpError(400, "Field '" + name + "' is out of range");
  return v->get<std::int64_t>();
}

bool RequestContext::require_bool(const std::string& name) const {
  auto* v = field(object_body(), name, true);
  if (!v->is_boolean()) wrong_type(name, "a boolean", *v);
  return v->get<bool>();
}

std::optional<std::string> RequestContext::optional_string(const std::string& name) const {
  auto* v = field(object_body(), name, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(name, "text", *v);
  return v->get<std::string>();
}

std::optional<std::int64_t> RequestContext::optional_int(const std::string& name) const {
  auto* v = field(object_body(), name, false);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) wrong_type(name, "an integer", *v);
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)
    throw HttpError(400, "Field '" + name + "' is out of range");
  return v->get<std::int64_t>();
}

std::optional<bool> RequestContext::optional_bool(const std::string& name) const {
  auto* v = field(object_body(), name, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong_type(name, "a boolean", *v);
  return v->get<bool>();
}

void Router::add(Method method, std::string pattern, Handler handler) {
  auto segments = split_path(pattern);
  if (!segments) throw std::logic_error("bad route pattern " + pattern);
  // Decoded segments are compared, so "/a b" and "/a%20b" count as the same route.
  for (const auto& r : routes_) {
    if (r.method == method && r.segments == *segments)
      throw std::logic_error("route registered twice: " + pattern);
  }
  routes_.push_back(Route{method, std::move(*segments), std::move(handler)});
}

void Router::add_websocket(std::string path, std::shared_ptr<WsEndpoint> endpoint) {
  // path is copied into the key, not moved, because the error message still needs it.
  if (!websockets_.emplace(path, std::move(endpoint)).second)
    throw std::logic_error("websocket registered twice: " + path);
}

std::shared_ptr<WsEndpoint> Router::websocket(std::string_view path) const {
  auto it = websockets_.find(path);
  return it == websockets_.end() ? nullptr : it->second;
}

namespace {

// Captures gather in a local map, so params stays untouched unless the whole path matches.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
           std::map<std::string, std::string>& params) {
  if (pattern.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& p = pattern[i];
    // The size test also keeps front() and back() off an empty segment, which the pattern "/"
    // yields.
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (segments[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = segments[i];
    } else if (p != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

// Tries routes in registration order and calls the first that fits both path and method. Routes
// that fit the path alone add their method to the list: a path registered for GET and then DELETE
// answers a PUT with 405 and "GET, DELETE".
Reply Router::dispatch(RequestContext& ctx, std::string* allow) const {
  auto segments = split_path(ctx.path());
  if (!segments) throw HttpError(400, "Malformed request path");
  std::string allowed;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match(r.segments, *segments, params)) continue;
    if (r.method == ctx.method()) {
      ctx.params = std::move(params);
      return r.handler(ctx);
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += method_name(r.method);
  }
  if (!allowed.empty()) {
    if (allow) *allow = allowed;
    throw HttpError(405, std::string("Method ") + std::string(method_name(ctx.method())) +
                             " is not allowed here");
  }
  throw HttpError(404, "Not found");
}

}  // namespace halcyra::http
