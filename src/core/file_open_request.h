// Files the backend asks the host to open for the user (a received file's "Open" on a desktop
// notification). The host starts the file's application itself, so that application is the
// host's child, outside the backend's supervised tree, and outlives Halcyra like a link the
// page opens.
//
// A request is one message on the host's file-opening socket: the run's UI token, a newline,
// and the file's path; the host answers "ok\n" or "error: <reason>\n" and closes. In place of a
// path, kPresentRequest asks the host to bring its window to the front (a phone rings this PC
// to find it); no path is relative, so it names no file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// The backend's environment variable that names the host's file-opening socket.
inline constexpr const char* kFileOpenerVariable = "HALCYRA_FILE_OPENER";
inline constexpr std::string_view kPresentRequest = "present";
// A request larger than this is refused unread.
inline constexpr std::size_t kMaxFileOpenRequest = 8192;
// Connections served at once; one more is answered "busy" and closed at once. The backend
// sends one request at a time, so this only bounds what a stray or stalled client can hold.
inline constexpr std::size_t kMaxFileOpenConnections = 8;
// A connection whose request has not fully arrived by then is answered and closed.
inline constexpr unsigned kFileOpenReadSeconds = 5;

// The path of a well-formed request made with `token`; nullopt with `error` set otherwise.
// The token is compared in constant time and never appears in `error`.
std::optional<std::filesystem::path> parse_file_open_request(std::string_view request,
                                                             std::string_view token,
                                                             std::string& error);

// A descriptor this object owns and closes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd);
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens what a request names for launching, or nullopt with `error` set: an absolute path
// without "." or "..", resolved without following any symbolic link on the way (a link
// anywhere is refused, not followed), naming a regular file this user owns. The answer is an
// O_PATH descriptor of exactly the file that was checked: launching through it (not through
// the name, which may have been swapped since) is what makes the check hold.
std::optional<OwnedFd> open_file_to_launch(const std::filesystem::path& file, std::string& error);

}  // namespace halcyra
