// The check of a file the host is asked to open, on the descriptor it opened rather than on
// its name: the name can be swapped for a link between a check and a launch, the descriptor
// cannot.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_open_request.h"

namespace halcyra {

OwnedFd::~OwnedFd() { reset(-1); }

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<OwnedFd> open_file_to_launch(const std::filesystem::path& file, std::string& error) {
  if (!file.is_absolute() || file != file.lexically_normal()) {
    error = "not a plain file named as it is";
    return std::nullopt;
  }
  // glibc 2.36 has no wrapper for openat2. O_PATH opens nothing of the file itself (no device
  // or pipe is touched before it is known to be a regular file); RESOLVE_NO_SYMLINKS refuses a
  // link in any part of the path, the last one included, and so every /proc magic link too.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = -1;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) {
      error = "cannot open files safely on this system";
    } else if (errno == ELOOP) {
      error = "not a plain file named as it is";
    } else if (errno == ENOENT || errno == ENOTDIR) {
      error = "no such file";
    } else {
      error = "cannot open the file";
    }
    return std::nullopt;
  }
  OwnedFd opened(fd);
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a plain file named as it is";
    return std::nullopt;
  }
  // Received files are written by this user's backend; anything else is not ours to open.
  if (info.st_uid != ::geteuid()) {
    error = "not this user's file";
    return std::nullopt;
  }
  return opened;
}

}  // namespace halcyra
