// Linux process-tree kill. The host is the subreaper of everything it starts
// (set by the child-process component), so a process that leaves its parent
// (double fork, daemon) lands on the host rather than on init. The tree is
// therefore: the target, the host's children outside the host's own session
// (each backend runs in a session of its own, and nothing it starts can rejoin
// the host's session), and all their descendants. Members are stopped as they
// are found, so none can fork past the walk, and killed once a full walk finds
// nothing new.
#include "core/tree_kill.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "platform/posix/tree_kill_posix.h"

namespace halcyra {

namespace posix {

namespace {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
};

bool read_stat(pid_t pid, ProcStat& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  // The command name may hold spaces and parentheses: parse after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  pid_t pgrp = 0;
  return static_cast<bool>(fields >> out.state >> out.ppid >> pgrp >> out.session);
}

bool proc_exists(pid_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Waits briefly until a stop has taken effect, so the children list read
// afterwards is final.
void await_stopped(pid_t pid) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(50);
  ProcStat stat;
  while (read_stat(pid, stat) && stat.state != 'T' && stat.state != 't' && stat.state != 'Z' &&
         stat.state != 'X' && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(microseconds(200));
  }
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> result;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task_dir.c_str());
  if (dir == nullptr) return result;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(task_dir + "/" + entry->d_name + "/children");
    pid_t child;
    while (file >> child) result.push_back(child);
  }
  closedir(dir);
  return result;
}

void reap_adopted_orphans() {
  const pid_t host = getpid();
  const pid_t host_session = getsid(0);
  std::lock_guard registry(watched_children_mutex());
  for (pid_t child : children_of(host)) {
    ProcStat stat;
    if (is_watched_child(child) || !read_stat(child, stat)) continue;
    if (stat.session == host_session || stat.state != 'Z') continue;
    int status;
    waitpid(child, &status, WNOHANG);
  }
}

}  // namespace posix

TreeKillOutcome kill_process_tree(std::uint32_t target, bool pid_is_ours) {
  using posix::ProcStat;
  TreeKillOutcome outcome;
  const pid_t host = getpid();
  const pid_t host_session = getsid(0);
  if (host_session < 0 || access("/proc/self/task", R_OK) != 0) {
    outcome.error = std::string("cannot read the process table: ") + std::strerror(errno);
    return outcome;
  }
  outcome.ran = true;
  const auto target_pid = static_cast<pid_t>(target);

  std::vector<pid_t> members;
  std::unordered_set<pid_t> frozen;
  // Never touches the host or anything in the host's own session (its other
  // children, such as the web view's helper processes).
  auto in_tree = [&](pid_t pid) {
    ProcStat stat;
    return pid > 1 && pid != host && posix::read_stat(pid, stat) && stat.session != host_session;
  };

  for (int round = 0; round < 100; ++round) {
    const std::size_t known = frozen.size();
    std::vector<pid_t> pending;
    if (pid_is_ours) pending.push_back(target_pid);
    for (pid_t child : posix::children_of(host)) pending.push_back(child);
    for (pid_t member : members) {
      for (pid_t child : posix::children_of(member)) pending.push_back(child);
    }
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (frozen.count(pid) != 0 || !in_tree(pid)) continue;
      kill(pid, SIGSTOP);
      posix::await_stopped(pid);
      frozen.insert(pid);
      members.push_back(pid);
      for (pid_t child : posix::children_of(pid)) pending.push_back(child);
    }
    if (frozen.size() == known) break;
  }

  int kill_error = 0;
  pid_t failed_pid = 0;
  for (pid_t pid : members) {
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH && kill_error == 0) {
      kill_error = errno;
      failed_pid = pid;
    }
  }

  // Killed members end up as zombies of the host (directly, or once their
  // parent is gone); collect those, but never a child the facility watches.
  std::vector<pid_t> uncollected = members;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!uncollected.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> still;
    {
      std::lock_guard registry(posix::watched_children_mutex());
      for (pid_t pid : uncollected) {
        if (posix::is_watched_child(pid)) continue;
        int status;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) continue;
        if (got < 0 && errno == ECHILD && !posix::proc_exists(pid)) continue;
        still.push_back(pid);
      }
    }
    uncollected = std::move(still);
    if (!uncollected.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  if (!pid_is_ours) {
    outcome.status = ESRCH;
    outcome.diagnostics = "process " + std::to_string(target) + ": " + std::strerror(ESRCH);
  } else if (kill_error != 0) {
    outcome.status = static_cast<std::uint32_t>(kill_error);
    outcome.diagnostics =
        "process " + std::to_string(failed_pid) + ": " + std::strerror(kill_error);
  }
  return outcome;
}

}  // namespace halcyra
