#include "common/byte_size.h"

namespace halcyra {

std::string format_byte_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  const char* unit = bytes < kMiB ? " KB" : bytes < kGiB ? " MB" : " GB";
  const std::uint64_t scale = bytes < kMiB ? kKiB : bytes < kGiB ? kMiB : kGiB;
  // Tenths, halves rounded up, in integers (no overflow for any count).
  const std::uint64_t tenths = bytes / scale * 10 + (bytes % scale * 10 + scale / 2) / scale;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + unit;
}

}  // namespace halcyra
