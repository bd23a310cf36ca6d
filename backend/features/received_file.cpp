#include "received_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/byte_size.h"
#include "safe_file_name.h"

namespace halcyra::features {

namespace {

// Written data is handed to the disk in steps of this size while the file arrives, so that the
// fsync before the file gets its name has little left to do.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

constexpr std::uint64_t kMinKeptFree = 64 * 1024 * 1024;

std::string system_error(const char* what) { return std::string(what) + std::strerror(errno); }

struct Disk {
  std::uint64_t size = 0, available = 0;
};

std::optional<Disk> disk_of(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  // f_bavail: what an unprivileged writer may use; root's reserve is not ours to take.
  return Disk{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
              static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

// The private folder, made when missing; nothing when the name is something else.
bool private_folder(const std::filesystem::path& folder, std::string& error) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = system_error(("cannot write to " + folder.parent_path().string() + ": ").c_str());
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "cannot receive files: " + folder.string() + " is not a folder";
    return false;
  }
  return true;
}

}  // namespace

std::uint64_t kept_free(std::uint64_t disk_size) {
  return std::min(std::max(kMinKeptFree, disk_size / 100), disk_size / 8);
}

std::optional<std::string> room_problem(std::uint64_t needed, std::uint64_t available,
                                        std::uint64_t disk_size) {
  const std::uint64_t keep = kept_free(disk_size);
  if (available >= keep && available - keep >= needed) return std::nullopt;
  return "Not enough free space: the file needs " + format_byte_size(needed) +
         " and the download folder has " + format_byte_size(available) + " free (Halcyra keeps " +
         format_byte_size(keep) + " of its disk free).";
}

ReceivedFile::ReceivedFile(const std::filesystem::path& dir, std::string name, Staging staging)
    : dir_(dir), name_(std::move(name)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (staging == Staging::anonymous) {
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // Only a file system without anonymous files is a reason for the private folder.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error_ = system_error(("cannot write to " + dir_.string() + ": ").c_str());
      return;
    }
  }
  const auto folder = dir_ / kIncomingFolder;
  if (!private_folder(folder, error_)) return;
  std::string pattern = (folder / "XXXXXX").string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = system_error(("cannot write to " + dir_.string() + ": ").c_str());
    return;
  }
  temp_ = pattern;
  used_folder_ = true;
}

ReceivedFile::~ReceivedFile() { abort(); }

std::optional<std::string> ReceivedFile::room_for(std::uint64_t size) const {
  if (fd_ < 0) return std::nullopt;
  auto disk = disk_of(fd_);
  if (!disk) return std::nullopt;  // unknown: the writes still check
  return room_problem(size, disk->available, disk->size);
}

bool ReceivedFile::write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  if (auto disk = disk_of(fd_); disk && room_problem(size, disk->available, disk->size)) {
    error_ = "Stopped: the download folder's disk is nearly full (" +
             format_byte_size(disk->available) + " free; Halcyra keeps " +
             format_byte_size(kept_free(disk->size)) + " free).";
    return false;
  }
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = system_error("cannot write the file: ");
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  if (written_ - handed_to_disk_ >= kWriteBackStep) {
    // Starts the write-back only; durability still comes from the fsync in commit().
    ::sync_file_range(fd_, static_cast<off_t>(handed_to_disk_),
                      static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
    handed_to_disk_ = written_;
  }
  return true;
}

// Links (anonymous) or moves (private folder) the file to `target` without ever replacing one.
bool ReceivedFile::place(const std::filesystem::path& target) {
  if (!temp_.empty()) {
    return ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  // Without /proc, the descriptor itself (which needs a privilege most users lack).
  if (errno != ENOENT) return false;
  return ::linkat(fd_, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
}

std::optional<std::filesystem::path> ReceivedFile::commit() {
  if (fd_ < 0) return std::nullopt;
  if (::fsync(fd_) != 0) {
    error_ = system_error("cannot write the file: ");
    abort();
    return std::nullopt;
  }
  for (int n = 0; n < 1000; ++n) {
    auto file_name = n == 0 ? name_ : numbered_file_name(name_, n);
    if (file_name == kIncomingFolder) continue;  // the private folder's name is never given out
    auto target = dir_ / file_name;
    if (place(target)) {
      temp_.clear();
      ::close(std::exchange(fd_, -1));  // the data is already on disk (fsync)
      drop_private_folder();
      return target;
    }
    if (errno != EEXIST) {
      error_ = system_error("cannot name the file: ");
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
  drop_private_folder();
}

void ReceivedFile::drop_private_folder() {
  // Shown only while something is received through it; stays while another file is in it.
  if (used_folder_) ::rmdir((dir_ / kIncomingFolder).c_str());
  used_folder_ = false;
}

std::size_t ReceivedFile::remove_leftovers(const std::filesystem::path& dir) {
  const auto folder = dir / kIncomingFolder;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  ::rmdir(folder.c_str());  // stays when something else is in it
  return removed;
}

}  // namespace halcyra::features
