/*
 * Makes the UI token from the operating system's random bytes and reports only its length. Without
 * random bytes the process ends, so no weaker token is ever handed out.
 */
#include "ui_token.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fatal_error.h"
#include "os_random.h"

namespace halcyra {

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // For 0xa5 the shift yields 'a' and the mask then yields '5'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string generate_ui_token() {
  std::array<std::uint8_t, kUiTokenBytes> bytes{};
  std::string error;
  if (!fill_os_random(bytes.data(), bytes.size(), error)) fatal_error("Error: " + error);
  std::string token = hex_lower(bytes.data(), bytes.size());
  bytes.fill(0);
  std::fprintf(stderr, "[auth] generated UI token (%zu bytes)\n", token.size());
  std::fflush(stderr);
  return token;
}

}  // namespace halcyra
