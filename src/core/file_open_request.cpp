/*
 * Checks a request's size, then its token, then its path, so a sender without the token learns
 * nothing about the path. The disk is not touched: a returned path is merely well-formed and may
 * be relative.
 */
#include "core/file_open_request.h"

namespace halcyra {

namespace {

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell where the strings differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<std::filesystem::path> parse_file_open_request(std::string_view request,
                                                             std::string_view token,
                                                             std::string& error) {
  if (request.size() > kMaxFileOpenRequest) {
    error = "request too large";
    return std::nullopt;
  }
  const auto newline = request.find('\n');
  // Without the empty-token test, a request starting with a newline would match an unset token.
  if (newline == std::string_view::npos || token.empty() ||
      !same_secret(request.substr(0, newline), token)) {
    error = "not permitted";
    return std::nullopt;
  }
  const std::string_view path = request.substr(newline + 1);
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find('\n') != std::string_view::npos) {
    error = "malformed path";
    return std::nullopt;
  }
  return std::filesystem::path(path);
}

}  // namespace halcyra
