/*
 * Decides from header text alone whether a request may pass, with no state and no exceptions for
 * malformed input: a value that does not fit gives false. The token checks for plain requests and
 * WebSockets both end in constant_time_equal(), after trimming spaces and tabs.
 */
#include "http/access.h"

#include <algorithm>
#include <cctype>

namespace halcyra::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// std::tolower is undefined for negative values, hence the unsigned casts.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Length is not secret (always 64); the content is.
  if (a.size() != b.size()) return false;
  // A differing byte leaves bits set that later bytes cannot clear: 'a' ^ 'b' is 3, so `diff`
  // stays nonzero.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  authorization = trim(authorization);
  // Trimming came first, so "Bearer " has lost its space and fails here.
  auto space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  if (!iequals(authorization.substr(0, space), "Bearer")) return false;
  return constant_time_equal(trim(authorization.substr(space + 1)), token);
}

bool subprotocol_matches(std::string_view offered, std::string_view token) {
  offered = trim(offered);
  if (offered.find(',') != std::string_view::npos) return false;
  return constant_time_equal(offered, token);
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  // Without a port the host is refused. The port is compared as text, so "08765" does not match
  // 8765.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool origin_admitted(std::string_view origin, const std::vector<std::string>& origins) {
  if (origin.empty()) return false;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool preflight_headers_allowed(std::string_view requested) {
  std::size_t pos = 0;
  // Empty names are skipped, so an empty list passes. For "authorization, content-type" (27
  // characters) `pos` goes 0, 14, 28 and the loop ends.
  while (pos <= requested.size()) {
    auto next = requested.find(',', pos);
    if (next == std::string_view::npos) next = requested.size();
    auto name = trim(requested.substr(pos, next - pos));
    if (!name.empty() && !iequals(name, "authorization") && !iequals(name, "content-type"))
      return false;
    pos = next + 1;
  }
  return true;
}

bool preflight_method_allowed(std::string_view method) {
  return method == "GET" || method == "POST" || method == "DELETE";
}

}  // namespace halcyra::http
