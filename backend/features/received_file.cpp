#include "received_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "safe_file_name.h"

namespace halcyra::features {

namespace {

// Written data is handed to the disk in steps of this size while the file arrives, so that the
// fsync before the file gets its name has little left to do.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

constexpr std::string_view kTempPrefix = ".halcyra-incoming-";

}  // namespace

ReceivedFile::ReceivedFile(const std::filesystem::path& dir, std::string name)
    : dir_(dir), name_(std::move(name)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::string pattern = (dir_ / (std::string(kTempPrefix) + "XXXXXX")).string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "cannot write to " + dir_.string() + ": " + std::strerror(errno);
    return;
  }
  temp_ = pattern;
}

ReceivedFile::~ReceivedFile() { abort(); }

bool ReceivedFile::write(const char* data, std::size_t size) {
  while (fd_ >= 0 && size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("cannot write the file: ") + std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  if (fd_ >= 0 && written_ - handed_to_disk_ >= kWriteBackStep) {
    // Starts the write-back only; durability still comes from the fsync in commit().
    ::sync_file_range(fd_, static_cast<off_t>(handed_to_disk_),
                      static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
    handed_to_disk_ = written_;
  }
  return fd_ >= 0;
}

std::optional<std::filesystem::path> ReceivedFile::commit() {
  if (fd_ < 0) return std::nullopt;
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    error_ = std::string("cannot write the file: ") + std::strerror(errno);
    abort();
    return std::nullopt;
  }
  fd_ = -1;
  // Renaming without replacing: a name taken in the meantime is never overwritten.
  for (int n = 0; n < 1000; ++n) {
    auto target = dir_ / (n == 0 ? name_ : numbered_file_name(name_, n));
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      temp_.clear();
      return target;
    }
    if (errno != EEXIST) {
      error_ = std::string("cannot name the file: ") + std::strerror(errno);
      break;
    }
  }
  if (error_.empty()) error_ = "no free name for " + name_;
  abort();
  return std::nullopt;
}

void ReceivedFile::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::size_t ReceivedFile::remove_leftovers(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Exactly the names mkostemp made: the prefix and six characters, a regular file.
    if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace halcyra::features
