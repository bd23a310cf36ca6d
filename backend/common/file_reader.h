#pragma once
// Reads a regular file front to back for sending it. The holes of a sparse file (ranges nothing
// was ever written to) come out as zeros filled in here rather than read: reading a hole has the
// kernel allocate and zero a page-cache page for every 4 KiB of it, which costs the sender more
// than encrypting and sending the bytes. Files without holes, and file systems that cannot tell
// where the holes are, are simply read.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace halcyra {

class FileReader {
 public:
  // Takes over `fd` (open for reading) and reads it from its start.
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next bytes, at most `size`, into `buffer`: how many (0 at the end of the file), or
  // nothing when the file cannot be read (errno tells why).
  std::optional<std::size_t> read(char* buffer, std::size_t size);

 private:
  // Finds out whether the bytes at `at_` are data or a hole, and how far that goes.
  bool map_region();

  int fd_;
  std::uint64_t at_ = 0;
  std::uint64_t region_end_ = 0;  // [at_, region_end_) is known to be data or a hole
  bool in_hole_ = false;
  bool holes_known_ = true;  // false once the file system cannot say where holes are
};

}  // namespace halcyra
