// One file arriving from a phone: written to a hidden temporary file in the target directory
// and given its final name only when complete, under a name nobody has yet (numbered when
// taken). An aborted or destroyed one leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halcyra::features {

class ReceivedFile {
 public:
  // Creates `dir` when needed and the temporary file in it; check ok().
  ReceivedFile(const std::filesystem::path& dir, std::string name);
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  bool write(const char* data, std::size_t size);
  // Gives the file its name (the wished one, or the first free numbered one); the final path,
  // or nothing (with error()) when it could not be placed.
  std::optional<std::filesystem::path> commit();
  // Drops the temporary file.
  void abort();

  // Removes the temporary files a process killed while receiving left in `dir` (it cannot
  // clean up after itself). Call only while nothing receives into `dir`; returns how many.
  static std::size_t remove_leftovers(const std::filesystem::path& dir);

 private:
  std::filesystem::path dir_, temp_;
  std::string name_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t handed_to_disk_ = 0;  // written back ahead of commit()'s fsync
  std::string error_;
};

}  // namespace halcyra::features
