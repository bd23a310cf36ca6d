/*
 * Lets one copy per user and identifier run, and passes a later copy's arguments and working
 * directory to it. An flock on a lock file decides who is first; the holder listens on a Unix
 * socket beside it. A later copy connects, writes one JSON object, closes its sending side and
 * waits for the other end to close. The first copy polls its listening socket and calls
 * accept_handover for each connection.
 */
#include "core/running_copy_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace halcyra {
namespace {

constexpr std::size_t kMaxHandover = 256 * 1024;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A directory we own, not a symlink, not reachable by other users.
bool private_dir_ok(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

// False when the path and its terminating NUL do not fit in sun_path, as a cut path would name
// another socket.
bool fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that ends the
    // process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool RunningCopyGuard::runtime_dir(std::string& dir, std::string& error) {
  // An unset, relative or non-private XDG_RUNTIME_DIR is not an error; the fallback below is used
  // instead.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    if (private_dir_ok(xdg)) {
      dir = xdg;
      return true;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
  // For user 1000 with no TMPDIR this gives /tmp/halcyra-1000.
  dir = base + "/halcyra-" + std::to_string(getuid());
  // An existing directory is accepted here because the check below decides whether it may be used.
  // Another user could have created that name first in a shared /tmp.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text("cannot create " + dir);
    return false;
  }
  if (!private_dir_ok(dir)) {
    error = dir + " is not a private directory of this user";
    return false;
  }
  return true;
}

// The socket file goes before the lock is released, so this cannot remove the socket of the next
// holder. The lock file stays: deleting it could let two copies each lock a different file of the
// same name.
RunningCopyGuard::~RunningCopyGuard() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool RunningCopyGuard::acquire(const Handover& handover, Role& role, std::string& error) {
  std::string dir;
  if (!runtime_dir(dir, error)) return false;
  socket_path_ = dir + "/" + identifier_ + ".sock";
  const std::string lock_path = dir + "/" + identifier_ + ".lock";
  sockaddr_un address{};
  if (!fill_address(socket_path_, address)) {
    error = "socket path too long: " + socket_path_;
    return false;
  }

  // O_CLOEXEC matters for the lock: a child that inherited the descriptor would keep it held after
  // this process ends.
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    error = errno_text("cannot open " + lock_path);
    return false;
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // The lock dies with its holder, so a socket file still here is stale.
    unlink(socket_path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 8) != 0) {
      error = errno_text("cannot listen on " + socket_path_);
      return false;
    }
    // A client may give up between poll and accept; without O_NONBLOCK, accept_handover could then
    // hang.
    fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    role = Role::first;
    return true;
  }
  if (errno != EWOULDBLOCK) {
    error = errno_text("cannot lock " + lock_path);
    return false;
  }
  close(lock_fd_);
  lock_fd_ = -1;

  nlohmann::json message = {{"args", handover.args}, {"cwd", handover.cwd}};
  // Arguments need not be valid UTF-8. The replace handler substitutes bad bytes, where the
  // default one would throw.
  const std::string payload =
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The first copy may hold the lock but not be listening yet: retry briefly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each attempt uses a fresh socket, since the state of one whose connect failed is not
    // dependable.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno_text("socket");
      return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      bool sent = write_all(fd, payload);
      // The reader takes end of file as the end of the message, so the sending side is closed
      // while the socket stays open.
      shutdown(fd, SHUT_WR);
      // Wait for the first copy to close its end, so the hand-over is read before we end.
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 2000);
      close(fd);
      if (!sent) {
        error = "the running copy did not take the hand-over";
        return false;
      }
      role = Role::handed_over;
      return true;
    }
    // close may change errno, and the message below must give the reason connect failed.
    int saved = errno;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = saved;
      error = errno_text("cannot reach the running copy at " + socket_path_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Nothing when no connection is waiting, the peer is another user or the data is not a JSON
// object.
std::optional<Handover> RunningCopyGuard::accept_handover() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
    close(fd);
    return std::nullopt;
  }
  std::string data;
  char buffer[4096];
  // One deadline covers the whole message, so a peer sending a byte at a time cannot hold the
  // caller beyond about a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Reading stops once the data passes kMaxHandover, by at most one buffer of 4096 bytes. A
  // message cut short, here or by the deadline, does not parse.
  while (data.size() <= kMaxHandover) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // With exceptions off, bad input gives a discarded value, which is not an object.
  auto message = nlohmann::json::parse(data, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  Handover handover;
  // Missing or mistyped fields are left empty, and elements that are not strings are skipped.
  if (auto args = message.find("args"); args != message.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) handover.args.push_back(arg.get<std::string>());
    }
  }
  if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) {
    handover.cwd = cwd->get<std::string>();
  }
  return handover;
}

}  // namespace halcyra
