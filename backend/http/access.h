// Access rules of the page-facing service, as pure functions so they can be
// tested on their own: bearer token, WebSocket subprotocol, Host and Origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::http {

// Compares without an early exit on the first differing byte.
bool constant_time_equal(std::string_view a, std::string_view b);

// "Bearer <token>" (scheme case-insensitive, one or more spaces).
bool bearer_matches(std::string_view authorization, std::string_view token);

// Sec-WebSocket-Protocol must list exactly one protocol, the token.
bool subprotocol_matches(std::string_view offered, std::string_view token);

// Host must be our own loopback address and port (DNS-rebinding guard).
bool host_allowed(std::string_view host, std::uint16_t port);

bool origin_admitted(std::string_view origin, const std::vector<std::string>& origins);

// Access-Control-Request-Headers may name only these (case-insensitive).
bool preflight_headers_allowed(std::string_view requested);
bool preflight_method_allowed(std::string_view method);

}  // namespace halcyra::http
