/*
 * Starts the keeper process and talks to it over two socket pairs, one for requests with their
 * replies and one for events. The host keeps end 0 of each pair, and the keeper learns the numbers
 * of its own ends from its command line. One mutex covers the control socket, so requests, closing
 * and handing out the event socket exclude each other. Closing the control socket is what tells
 * the keeper to end, after which it is collected with waitpid.
 */
#include "platform/posix/process_keeper.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/os_error_text.h"

extern char** environ;

namespace halcyra::posix {

using keeper::Frame;
using keeper::Message;

namespace {

// Closes the descriptors it holds when it goes.
struct SocketPair {
  int fds[2] = {-1, -1};
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Leaves -1 behind, so the destructor skips a descriptor that has a new owner.
  int release(int end) { return std::exchange(fds[end], -1); }
};

// Spawn attributes and file actions, destroyed when they go.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::unique_ptr<KeeperLink> KeeperLink::start(const std::string& program, std::string& error) {
  SocketPair control, events;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control.fds) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events.fds) != 0) {
    error = "cannot start the process keeper: " + os_error_text(errno);
    return nullptr;
  }

  // The keeper's ends cross the exec (a dup2 onto itself clears close-on-exec);
  // everything else the host holds is either close-on-exec or closed by the
  // keeper first thing. No signal is blocked in the keeper when it starts.
  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_adddup2(&setup.actions, control.fds[1], control.fds[1]);
  posix_spawn_file_actions_adddup2(&setup.actions, events.fds[1], events.fds[1]);

  // The dup2 calls keep the descriptor numbers, so the host's numbers are valid in the keeper too.
  std::string control_arg = std::to_string(control.fds[1]);
  std::string events_arg = std::to_string(events.fds[1]);
  std::string host_arg = std::to_string(getpid());
  std::string name = program;
  char* argv[] = {name.data(), control_arg.data(), events_arg.data(), host_arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int failed =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (failed != 0) {
    error = "cannot start the process keeper " + program + ": " + os_error_text(failed);
    return nullptr;
  }
  // Only the host's ends are released. The keeper's ends close on return, so the host holds no
  // copy that would hide the keeper's end from a read.
  return std::unique_ptr<KeeperLink>(new KeeperLink(pid, control.release(0), events.release(0)));
}

KeeperLink::~KeeperLink() {
  close();
  if (events_ >= 0) ::close(events_);
}

// A second call returns -1, and the destructor no longer closes the socket.
int KeeperLink::take_event_socket() {
  std::lock_guard lock(mutex_);
  const int fd = events_;
  events_ = -1;
  return fd;
}

std::optional<Frame> KeeperLink::call(Message type, std::string_view payload,
                                      const std::vector<int>& fds) {
  // Held across both send and receive, so each reply goes to the request that caused it. A close()
  // from another thread waits for a call in progress.
  std::lock_guard lock(mutex_);
  if (control_ < 0 || !keeper::send_frame(control_, type, payload, fds)) return std::nullopt;
  return keeper::receive_frame(control_);
}

void KeeperLink::close() {
  std::lock_guard lock(mutex_);
  // Makes a repeated close harmless, as when the destructor follows an explicit one: the pid is
  // waited for once.
  if (control_ < 0) return;
  ::close(control_);
  control_ = -1;
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace halcyra::posix
