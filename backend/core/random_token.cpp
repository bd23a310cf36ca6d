/*
 * Expands bytes from OpenSSL's generator into hex, high nibble first, so 0x3f becomes "3f"; if the
 * generator fails it throws instead of returning a token.
 */
#include "core/random_token.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace halcyra::core {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no system randomness available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace halcyra::core
