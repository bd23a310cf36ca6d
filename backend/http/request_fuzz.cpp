// libFuzzer entry for what the service reads of a request: the head and body parser under the
// service's limits, fed in pieces as a socket would; the checks on a complete head; and the JSON
// body parse. Nothing here may throw or grow past the limits, whatever the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

#include "http/request_head.h"
#include "http/router.h"

namespace {

namespace bhttp = boost::beast::http;
using halcyra::http::HttpError;
using halcyra::http::Method;
using halcyra::http::RequestContext;

constexpr std::uint16_t kPort = 8765;

// What a handler does with a body: parse it, read a field, copy the value (copying recurses as
// deep as the value nests).
void use_body(std::string body) {
  RequestContext ctx(Method::post, "/", std::move(body));
  try {
    nlohmann::json copy = ctx.json();
    (void)ctx.optional_string("confirmation_id");
  } catch (const HttpError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const halcyra::http::RequestLimits limits;
  // The whole input as a body, so the JSON parse gets fuzzed on its own too.
  use_body(std::string(reinterpret_cast<const char*>(data), size));

  halcyra::http::RequestParser parser;
  halcyra::http::bound_parser(parser, limits);
  // Bytes arrive in reads of a varying size; the parser sees what has come so far.
  const std::size_t step = 1 + size % 97;
  std::size_t used = 0, arrived = 0;
  bool head_checked = false;
  while (!parser.is_done()) {
    if (arrived == size) return 0;  // the client stopped sending: the read times out
    arrived = std::min(size, arrived + step);
    for (;;) {
      boost::beast::error_code ec;
      std::size_t n = parser.put(boost::asio::const_buffer(data + used, arrived - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) break;
      if (ec) return 0;  // answered 4xx, connection closed
      if (parser.is_header_done() && !head_checked) {
        head_checked = true;
        // Beast applies the limit as it parses line by line, so a complete head may end a few
        // hundred bytes past it (seen: 179); what matters is that it stays bounded.
        if (used > 2 * std::size_t{limits.header_bytes}) __builtin_trap();
        if (halcyra::http::refuse_head(parser, limits, kPort)) return 0;
      }
      if (parser.is_done() || used == arrived || n == 0) break;
    }
  }
  auto request = parser.release();
  if (request.body().size() > limits.body_bytes) __builtin_trap();
  use_body(std::move(request.body()));
  return 0;
}
