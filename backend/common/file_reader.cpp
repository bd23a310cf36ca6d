/*
 * Reads a file in order without asking the disk for its holes. read() serves bytes from the
 * current region; once the position reaches the region's end, map_region() finds the next one with
 * SEEK_DATA and SEEK_HOLE. The lseek calls move the descriptor's own offset, which does no harm
 * because pread is given at_ each time.
 */
#include "file_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace halcyra {

namespace {

constexpr auto kNoEnd = std::numeric_limits<std::uint64_t>::max();

}  // namespace

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::map_region() {
  const auto at = static_cast<off_t>(at_);
  off_t data = ::lseek(fd_, at, SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    // No data from here on: past the end, or a hole up to it.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    in_hole_ = true;
    // With nothing left, region_end_ equals at_, and read() takes that empty hole for the end of
    // the file.
    region_end_ = std::max<std::uint64_t>(at_, static_cast<std::uint64_t>(st.st_size));
    return true;
  }
  if (data < 0) {
    // This file system does not say: read everything.
    holes_known_ = false;
    in_hole_ = false;
    region_end_ = kNoEnd;
    return true;
  }
  if (data > at) {
    in_hole_ = true;
    region_end_ = static_cast<std::uint64_t>(data);
    return true;
  }
  off_t hole = ::lseek(fd_, at, SEEK_HOLE);
  in_hole_ = false;
  // Without a usable answer the region is left open, and pread returning 0 marks the end.
  region_end_ = hole > at ? static_cast<std::uint64_t>(hole) : kNoEnd;
  return true;
}

std::optional<std::size_t> FileReader::read(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  if (at_ >= region_end_) {
    if (!holes_known_) {
      region_end_ = kNoEnd;
    } else if (!map_region()) {
      return std::nullopt;
    }
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, region_end_ - at_));
  if (in_hole_) {
    if (want == 0) return 0;  // the end of the file
    std::memset(buffer, 0, want);
    at_ += want;
    return want;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(at_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    at_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

}  // namespace halcyra
