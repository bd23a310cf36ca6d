#include "http/request_head.h"

#include "http/access.h"

namespace halcyra::http {

namespace bhttp = boost::beast::http;

void bound_parser(RequestParser& parser, const RequestLimits& limits) {
  parser.header_limit(limits.header_bytes);
  parser.body_limit(limits.body_bytes);
}

std::optional<Refusal> refuse_head(const RequestParser& parser, const RequestLimits& limits,
                                   std::uint16_t port) {
  const auto& head = parser.get();
  // With two Host fields, a proxy and we could each pick a different one.
  if (head.count(bhttp::field::host) > 1) return Refusal{400, "More than one Host header"};
  if (!host_allowed(head[bhttp::field::host], port)) return Refusal{403, "Host not allowed"};
  // Any transfer coding, not only chunked: a body we would not read as one would be read as
  // the next request.
  if (parser.chunked() || head.count(bhttp::field::transfer_encoding) > 0)
    return Refusal{411, "Transfer-Encoding is not accepted; send the body with Content-Length"};
  if (auto len = parser.content_length(); len && *len > limits.body_bytes)
    return Refusal{413, "Request body is too large"};
  return std::nullopt;
}

}  // namespace halcyra::http
