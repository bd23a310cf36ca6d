#include "platform/posix/keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "platform/posix/keeper_protocol.h"
#include "platform/posix/os_error_text.h"
#include "platform/posix/process_table.h"

namespace halcyra::posix {

using keeper::Frame;
using keeper::Message;
using keeper::PayloadReader;
using keeper::PayloadWriter;

namespace {

constexpr auto kKillDeadline = std::chrono::seconds(5);

class Keeper {
 public:
  Keeper(int control, int events, int host_pidfd, int signals)
      : control_(control), events_(events), host_(host_pidfd), signals_(signals) {}

  void serve() {
    for (;;) {
      pollfd watched[] = {{control_, POLLIN, 0}, {host_, POLLIN, 0}, {signals_, POLLIN, 0}};
      if (poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[2].revents != 0) take_signals();
      if (watched[1].revents != 0) return;  // the host has ended
      if (watched[0].revents != 0) {
        auto frame = keeper::receive_frame(control_);
        if (!frame) return;  // the host closed its end, or is gone
        handle(*frame);
      }
      if (asked_to_end_) return;
    }
  }

  // Ends everything below the keeper.
  void end_all() {
    kill_until_gone([&] {
      std::vector<pid_t> all;
      for (pid_t child : children_of(getpid())) {
        for (pid_t pid : subtree_of(child)) all.push_back(pid);
      }
      return all;
    });
    collect(false);
  }

 private:
  // Collects ended children; a terminating signal asks the keeper itself to end.
  void take_signals() {
    signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) asked_to_end_ = true;
    }
    collect(true);
  }

  // Collects every ended child; the ends of started children are reported.
  void collect(bool report) {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      if (started_.erase(pid) == 0 || !report) continue;
      PayloadWriter exited;
      exited.u32(static_cast<std::uint32_t>(pid)).u32(WIFEXITED(status) ? 1 : 0);
      exited.u32(WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0);
      keeper::send_frame(events_, Message::exited, exited.bytes(), {});
    }
  }

  void reply(Message type, const PayloadWriter& payload) {
    keeper::send_frame(control_, type, payload.bytes(), {});
  }

  void handle(Frame& frame) {
    PayloadReader in(frame.payload);
    switch (frame.type) {
      case Message::spawn:
        spawn(in, frame.fds);
        break;
      case Message::kill_tree:
        kill_tree(static_cast<pid_t>(in.u32()));
        break;
      case Message::terminate: {
        const auto pid = static_cast<pid_t>(in.u32());
        int error = ESRCH;
        if (started_.count(pid) != 0) error = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
        reply(Message::terminated, PayloadWriter().u32(static_cast<std::uint32_t>(error)));
        break;
      }
      default:
        reply(Message::spawn_failed, PayloadWriter().text("unknown request"));
        break;
    }
    for (int fd : frame.fds) ::close(fd);
  }

  void spawn(PayloadReader& in, const std::vector<int>& fds) {
    std::string program = in.text();
    std::vector<std::string> env(in.u32());
    for (auto& entry : env) entry = in.text();
    if (!in.ok() || !in.at_end() || fds.size() != 3) {
      reply(Message::spawn_failed, PayloadWriter().text("malformed spawn request"));
      return;
    }
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
      reply(Message::spawn_failed, PayloadWriter().text(os_error_text(errno)));
      return;
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    const pid_t keeper = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
      // Own session: a terminal's signals go to the host, never straight here.
      setsid();
      // Should the keeper itself be killed, its direct children go with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      if (getppid() != keeper) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      if (dup2(fds[0], 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[2], 2) < 0) {
        const int e = errno;
        (void)!write(status_pipe[1], &e, sizeof e);
        _exit(127);
      }
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(program.c_str(), argv, envp.data());
      const int e = errno;
      (void)!write(status_pipe[1], &e, sizeof e);
      _exit(127);
    }
    const int fork_error = errno;
    ::close(status_pipe[1]);
    if (pid < 0) {
      ::close(status_pipe[0]);
      reply(Message::spawn_failed, PayloadWriter().text(os_error_text(fork_error)));
      return;
    }
    int exec_error = 0;
    ssize_t got;
    do {
      got = read(status_pipe[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
      int ignored;
      while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      reply(Message::spawn_failed, PayloadWriter().text(os_error_text(exec_error)));
      return;
    }
    started_.insert(pid);
    reply(Message::started, PayloadWriter().u32(static_cast<std::uint32_t>(pid)));
  }

  // `target`'s tree, and whatever earlier trees left below the keeper, but not
  // another started child that is still running.
  void kill_tree(pid_t target) {
    // Only a child not yet collected can be signalled: its id cannot have
    // passed to another process.
    const bool ours = started_.count(target) != 0;
    const int error = kill_until_gone([&] {
      std::vector<pid_t> tree;
      if (ours) tree = subtree_of(target);
      for (pid_t child : children_of(getpid())) {
        if (started_.count(child) != 0) continue;
        for (pid_t pid : subtree_of(child)) tree.push_back(pid);
      }
      return tree;
    });
    PayloadWriter out;
    if (!ours) {
      out.u32(ESRCH).text("process " + std::to_string(target) + ": " + std::strerror(ESRCH));
    } else if (error != 0) {
      out.u32(static_cast<std::uint32_t>(error)).text(std::strerror(error));
    } else {
      out.u32(0).text("");
    }
    reply(Message::tree_killed, out);
  }

  // Kills what `members` lists until it lists nothing still running. Anything
  // a member forks meanwhile is found on a later round: below the member, or
  // re-parented to the keeper once the member is gone. 0, or the first error.
  int kill_until_gone(const std::function<std::vector<pid_t>()>& members) {
    const auto deadline = std::chrono::steady_clock::now() + kKillDeadline;
    std::unordered_set<pid_t> refused;
    int first_error = 0;
    for (;;) {
      bool any = false;
      for (pid_t pid : members()) {
        if (refused.count(pid) != 0 || has_ended(pid)) continue;
        any = true;
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
          if (first_error == 0) first_error = errno;
          refused.insert(pid);
        }
      }
      // Every member ended so far is collected now, zombies included: their
      // SIGCHLD may already have been taken from the signal descriptor.
      take_signals();
      if (!any) return first_error;
      if (std::chrono::steady_clock::now() > deadline) return first_error ? first_error : ETIMEDOUT;
      pollfd wake{signals_, POLLIN, 0};
      poll(&wake, 1, 5);
    }
  }

  int control_;
  int events_;
  int host_;
  int signals_;
  std::unordered_set<pid_t> started_;
  bool asked_to_end_ = false;
};

// Keeps `keep` and the standard three open; everything else the host had open
// stays with the host.
void close_other_fds(const std::vector<int>& keep) {
  std::vector<int> open;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) open.push_back(fd);
    }
    closedir(dir);
  }
  for (int fd : open) {
    bool kept = false;
    for (int k : keep) kept = kept || k == fd;
    if (!kept) ::close(fd);
  }
}

}  // namespace

void run_keeper(int control, int events, pid_t host) {
  // Out of the host's process group, so a terminal's Ctrl-C reaches the host,
  // which then shuts down in order, and not the keeper.
  setpgid(0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  int host_pidfd = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
  // The host may have ended before the pidfd was taken (the id could even be
  // someone else's by now): the keeper then has a new parent.
  if (host_pidfd < 0 || getppid() != host) _exit(0);

  // Whatever the host held open without close-on-exec stays with the host, and
  // the two sockets reach no child.
  close_other_fds({control, events, host_pidfd});
  for (int fd : {control, events}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    ::close(null);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigprocmask(SIG_SETMASK, &watched, nullptr);
  const int signals = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) _exit(1);

  Keeper keeper(control, events, host_pidfd, signals);
  keeper.serve();
  keeper.end_all();
  _exit(0);
}

}  // namespace halcyra::posix
