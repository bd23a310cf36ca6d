/*
 * Starts child processes with a filtered environment and ends them together with what they
 * started. spawn_child() returns the pid and the parent's pipe ends; the pid can then go to
 * wait_for_exit() or stop_child(), which reap it. stop_child() builds on the /proc readers here:
 * descendants() records the process tree, and parent_of() later tells which of those processes are
 * still alive.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace halcyra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only variables whose whole name matches are passed on, so LC_ALL and ASAN_OPTIONS get through,
// while HOME, display and session bus variables have to be added by the caller.
Environment inherited_environment() {
  static const std::regex kept("PATH|LANG|LC_[A-Z]+|TZ|TMPDIR|[A-Z]+SAN_OPTIONS");
  Environment env;
  for (char** e = ::environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (std::regex_match(name, kept)) env[name] = entry.substr(eq + 1);
  }
  // The adb stand-in is what a child finds as `adb`: the screen sources list adb phones, and
  // Debian's adb would start its server, which outlives the test.
  auto path = env.find("PATH");
  env["PATH"] = path == env.end() ? std::string(HALCYRA_ADB_STAND_IN_PATH)
                                  : std::string(HALCYRA_ADB_STAND_IN_PATH) + ":" + path->second;
  return env;
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

std::string program_path(const char* variable, const char* built_in) {
  const char* v = std::getenv(variable);
  return v && *v ? std::string(v) : std::string(built_in);
}

// setpriv replaces itself with the program, so the returned pid is the program's own. For the same
// reason a program that cannot be run does not throw here; it shows as an early exit of the child.
Spawned spawn_child(const std::vector<std::string>& argv_in, const Environment& env,
                    const SpawnOptions& options) {
  // setpriv ties the child's life to this process: a test killed on timeout leaves nothing.
  std::vector<std::string> args{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  args.insert(args.end(), argv_in.begin(), argv_in.end());
  std::vector<char*> argv;
  // These pointers lead into args, and those below into strings, so neither vector may change
  // before posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the child from holding the parent's ends; with a copy of in[1] open it
  // would never see its own stdin end. dup2 clears the flag on the copies it makes.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log = options.output.empty() ? std::string("/dev/null") : options.output.string();
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  Spawned child;
  int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (options.pipe_stdin) ::close(in[0]);
  // While the parent kept this write end open, reading child.stdout_fd would never reach end of
  // file.
  if (options.pipe_stdout) ::close(out[1]);
  if (rc != 0) {
    if (options.pipe_stdin) ::close(in[1]);
    if (options.pipe_stdout) ::close(out[0]);
    throw std::runtime_error("cannot start " + argv_in.front());
  }
  child.stdin_fd = options.pipe_stdin ? in[1] : -1;
  if (options.pipe_stdout) {
    child.stdout_fd = out[0];
    ::fcntl(child.stdout_fd, F_SETFL, ::fcntl(child.stdout_fd, F_GETFL) | O_NONBLOCK);
  }
  return child;
}

namespace {

// The parent of a live process, or -1 (gone or a zombie).
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the last one is what counts: "12
  // (a) b) S 7" gives state S and parent 7.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return state == 'Z' || state == 'X' ? -1 : parent;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return cmd;
}

}  // namespace

// Works from one pass over /proc, so a process started during the scan may be missed. root itself
// is not in the result.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    pid_t parent = parent_of(pid);
    if (parent > 0) children.emplace(parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t next = queue.back();
    queue.pop_back();
    auto [begin, end] = children.equal_range(next);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

// pid must be a child of this process. An exit code comes back as it is, a death by signal as 128
// plus its number, so SIGKILL gives 137; -1 means time ran out. The status is checked before the
// clock, so a zero timeout still looks once.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

int stop_child(pid_t pid, const std::string& label, bool send_term, std::chrono::milliseconds grace,
               std::chrono::milliseconds settle) {
  // Taken before any signal: once a parent dies its children are handed to another process and
  // could no longer be traced from pid.
  auto tree = descendants(pid);
  if (send_term) ::kill(pid, SIGTERM);
  int status = wait_for_exit(pid, grace);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    status = wait_for_exit(pid, 10s);
  }
  auto deadline = std::chrono::steady_clock::now() + settle;
  std::vector<pid_t> left = tree;
  while (!left.empty()) {
    // A zombie counts as gone, since parent_of() gives -1 for it.
    std::erase_if(left, [](pid_t p) { return parent_of(p) < 0; });
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  for (pid_t p : left) {
    ADD_FAILURE() << label << " left a process behind: " << p << " " << command_of(p);
    ::kill(p, SIGKILL);
  }
  return status;
}

}  // namespace halcyra::test
