// Keeps the application to one running copy per user, keyed by the application
// identifier, without needing a D-Bus session. The first copy holds a lock file
// and listens on a Unix-domain socket beside it; a later copy finds the lock
// taken, sends its arguments and working directory over the socket and ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halcyra {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class RunningCopyGuard {
 public:
  enum class Role { first, handed_over };

  explicit RunningCopyGuard(std::string identifier) : identifier_(std::move(identifier)) {}
  ~RunningCopyGuard();
  RunningCopyGuard(const RunningCopyGuard&) = delete;
  RunningCopyGuard& operator=(const RunningCopyGuard&) = delete;

  // Becomes the first copy, or hands `handover` to the running one. Fails (false,
  // `error` set) when neither works, e.g. no usable private directory. Main thread.
  bool acquire(const Handover& handover, Role& role, std::string& error);

  // The listening socket once the first copy; watch it for readability.
  int listen_fd() const { return listen_fd_; }

  // Takes one waiting hand-over off the socket. Blocks at most ~1 s on a slow peer.
  // Returns nothing for a peer of another user or a malformed message.
  std::optional<Handover> accept_handover();

  // Where the guard keeps its socket and lock: $XDG_RUNTIME_DIR when usable, else
  // a private per-user directory under the temporary directory.
  static bool runtime_dir(std::string& dir, std::string& error);

 private:
  std::string identifier_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace halcyra
