/*
 * Drives the phone simulator as a child process over two pipes. The constructor returns once the
 * simulator has printed its ready line, from which the id is taken. read_some() cuts the raw
 * output into whole lines, which go to `history_` for output() and to `lines_` for expect(), where
 * they are used up. The pipe is read just in expect() and stop(), so output() shows nothing newer
 * than the last of these calls read from it. stop() sets the pid and both descriptors to -1, which
 * later calls check first.
 */
#include "phone_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

namespace halcyra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PhoneProcess::PhoneProcess(std::vector<std::string> args, const fs::path& state_of) {
  // A phone that has ended must fail the test's expectations, not kill it on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  fs::path root = make_temp_dir("halcyra-phone-");
  own_state_ = state_of.empty();
  state_ = own_state_ ? root / "state" : state_of;
  log_ = root / "stderr.log";
  fs::create_directories(state_);
  std::vector<std::string> argv{program_path("HALCYRA_PHONE_BIN", HALCYRA_DEFAULT_PHONE_BIN),
                                "--state", state_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = inherited_environment();
  env["HOME"] = root.string();
  auto child = spawn_child(argv, env, {.output = log_, .pipe_stdin = true, .pipe_stdout = true});
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  stdout_fd_ = child.stdout_fd;
  auto ready = expect("^event ready ", 30s);
  if (!ready) {
    // The log lies under `root`, so it is read before the directory goes. The cleanup is done by
    // hand because a constructor that throws never gets its destructor run.
    std::string out = output();
    stop();
    fs::remove_all(root);
    throw std::runtime_error("halcyra-phone did not start:\n" + out);
  }
  // "event ready <id> ..."
  std::istringstream words(*ready);
  std::string event, what;
  words >> event >> what >> id_;
}

PhoneProcess::~PhoneProcess() {
  stop();
  std::error_code ec;
  // The log's directory is the one made for this phone. A state directory borrowed through
  // `state_of` lies elsewhere and stays.
  fs::remove_all(log_.parent_path(), ec);
}

void PhoneProcess::run(const std::string& command) {
  std::string line = command + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// False means the output has ended or failed; a timeout with nothing read still returns true, so
// callers keep their own deadline.
bool PhoneProcess::read_some(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return false;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[4096];
  ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) {  // the phone has ended
    ::close(stdout_fd_);
    stdout_fd_ = -1;
    return false;
  }
  partial_.append(buffer, static_cast<std::size_t>(n));
  // A read may stop in the middle of a line: the rest stays in `partial_` until its newline
  // arrives.
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    history_ += line + "\n";
    lines_.push_back(std::move(line));
  }
  return true;
}

std::optional<std::string> PhoneProcess::expect(const std::string& pattern,
                                                std::chrono::milliseconds timeout) {
  const std::regex re(pattern);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (std::regex_search(line, re)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(200)))) {
      if (left.count() <= 0 || lines_.empty()) return std::nullopt;
    }
  }
}

int PhoneProcess::stop() {
  // A second call returns -1 at once, so the destructor may follow an explicit stop().
  if (pid_ <= 0) return -1;
  run("quit");
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  // Keep reading so a phone that writes while quitting is not stuck on a full pipe.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && read_some(50ms)) {
  }
  int status = stop_child(pid_, "halcyra-phone", false, 5s);
  pid_ = -1;
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  return status;
}

std::string PhoneProcess::output() const {
  std::ifstream in(log_);
  std::stringstream err;
  err << in.rdbuf();
  return history_ + partial_ + err.str();
}

}  // namespace halcyra::test
