// What the page-facing service reads of a request, and what it refuses once the head is in.
//
// Every byte a client can make us hold is bounded here: the request line and header fields by
// `header_bytes`, the body by `body_bytes` through a declared Content-Length. Chunked bodies
// (any Transfer-Encoding) are refused before a byte of them is read: chunk extensions and trailer
// fields are outside both limits of the HTTP library, and a trailer field over 64 KiB makes it
// throw. The page always sends a length, so nothing it does needs them.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halcyra::http {

struct RequestLimits {
  std::size_t body_bytes = 1024 * 1024;
  std::uint32_t header_bytes = 16 * 1024;
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Applies both limits to a fresh parser.
void bound_parser(RequestParser& parser, const RequestLimits& limits);

struct Refusal {
  unsigned status;
  std::string detail;
};

// Checks a request whose head is complete, before its body is read: one Host, and ours
// (`port` on loopback); no Transfer-Encoding; a declared length within the limit. nullopt when the
// body may be read.
std::optional<Refusal> refuse_head(const RequestParser& parser, const RequestLimits& limits,
                                   std::uint16_t port);

}  // namespace halcyra::http
