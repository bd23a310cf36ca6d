// POSIX body of the child-process component: fork/exec on one long-lived
// thread, three pipes, output and the end of the child watched on Asio.
#include "core/child_process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <unordered_set>

#include "core/child_process_text.h"
#include "platform/posix/tree_kill_posix.h"

extern char** environ;

namespace asio = boost::asio;

namespace halcyra {

namespace posix {

namespace {
std::unordered_set<pid_t>& watched() {
  static std::unordered_set<pid_t> set;
  return set;
}
}  // namespace

std::mutex& watched_children_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool is_watched_child(pid_t pid) { return watched().count(pid) != 0; }

}  // namespace posix

namespace {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Our descriptors stay above the standard three even when the host was started
// with some of them closed, so dup2 onto 0..2 in the child never aliases them.
int raise_fd(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

bool make_pipe(Pipe& pipe, std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = os_error_text(errno);
    return false;
  }
  pipe.read = raise_fd(fds[0]);
  pipe.write = raise_fd(fds[1]);
  if (pipe.read < 0 || pipe.write < 0) {
    error = os_error_text(errno);
    return false;
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct ChildProcessState {
  ChildProcessState(asio::io_context& io, pid_t child, int pidfd, int out_fd, int err_fd)
      : pid(child),
        strand(asio::make_strand(io)),
        out(strand, out_fd),
        err(strand, err_fd),
        exit_watch(strand, pidfd),
        notify(strand) {}

  const pid_t pid;
  ChildEventStream::executor_type strand;
  // The host's end of the child's standard input; closed when the handle goes.
  int stdin_fd = -1;

  // Collection of the child's status happens under this lock, so a holder can
  // rely on the id not being reused.
  std::mutex reap_mutex;
  bool reaped = false;

  // Everything below is touched on the strand only.
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exit_watch;
  LineSplitter out_lines;
  LineSplitter err_lines;
  bool out_done = false;
  bool err_done = false;
  bool exited = false;
  bool ended = false;
  std::optional<std::int32_t> exit_code;
  std::deque<ChildEvent> queue;
  asio::steady_timer notify;
};

namespace {

void push_event(ChildProcessState& s, ChildEvent event) {
  s.queue.push_back(std::move(event));
  s.notify.cancel();
}

void maybe_finish(ChildProcessState& s) {
  if (s.ended || !s.exited || !s.out_done || !s.err_done) return;
  push_event(s, ChildEvent{ChildEvent::Kind::terminated, {}, s.exit_code});
  s.ended = true;
}

void deliver(ChildProcessState& s, bool is_err, std::string_view bytes) {
  std::vector<std::string> lines;
  (is_err ? s.err_lines : s.out_lines).feed(bytes, lines);
  const auto kind = is_err ? ChildEvent::Kind::stderr_line : ChildEvent::Kind::stdout_line;
  for (auto& line : lines) push_event(s, ChildEvent{kind, std::move(line), std::nullopt});
}

// Reads what the pipe holds right now without waiting: after the child has
// ended, its descendants may keep the pipe open, so end-of-file cannot be
// awaited, but everything the child itself wrote is already buffered.
void drain(ChildProcessState& s, bool is_err) {
  auto& pipe = is_err ? s.err : s.out;
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  std::array<char, 8192> buffer;
  while (!ec) {
    const std::size_t n = pipe.read_some(asio::buffer(buffer), ec);
    if (n > 0) deliver(s, is_err, std::string_view(buffer.data(), n));
  }
}

asio::awaitable<void> pump_output(std::shared_ptr<ChildProcessState> state, bool is_err) {
  auto& s = *state;
  auto& pipe = is_err ? s.err : s.out;
  std::array<char, 8192> buffer;
  for (;;) {
    if (s.exited) {
      drain(s, is_err);
      break;
    }
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) deliver(s, is_err, std::string_view(buffer.data(), n));
    if (!ec) continue;
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) continue;  // the child ended: drain above
    push_event(
        s, ChildEvent{ChildEvent::Kind::error,
                      std::string(is_err ? "stderr: " : "stdout: ") + ec.message(), std::nullopt});
    break;
  }
  std::string rest = (is_err ? s.err_lines : s.out_lines).finish();
  if (!rest.empty()) {
    const auto kind = is_err ? ChildEvent::Kind::stderr_line : ChildEvent::Kind::stdout_line;
    push_event(s, ChildEvent{kind, std::move(rest), std::nullopt});
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  (is_err ? s.err_done : s.out_done) = true;
  maybe_finish(s);
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildProcessState> state) {
  auto& s = *state;
  boost::system::error_code ec;
  co_await s.exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return;  // runtime shutting down
  int status = 0;
  pid_t got;
  {
    std::lock_guard lock(s.reap_mutex);
    do {
      got = waitpid(s.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    s.reaped = true;
    std::lock_guard registry(posix::watched_children_mutex());
    posix::watched().erase(s.pid);
  }
  if (got == s.pid && WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
  if (got != s.pid) {
    push_event(s, ChildEvent{ChildEvent::Kind::error,
                             "waiting for the child: " + os_error_text(errno), std::nullopt});
  }
  s.exited = true;
  boost::system::error_code ignored;
  s.exit_watch.close(ignored);
  if (!s.out_done) s.out.cancel(ignored);
  if (!s.err_done) s.err.cancel(ignored);
  posix::reap_adopted_orphans();
  maybe_finish(s);
}

}  // namespace

// ---- event stream and handle ----

ChildEventStream::ChildEventStream(std::shared_ptr<ChildProcessState> state)
    : state_(std::move(state)) {}

ChildEventStream::executor_type ChildEventStream::executor() const { return state_->strand; }

asio::awaitable<std::optional<ChildEvent>> ChildEventStream::next() {
  auto state = state_;
  auto& s = *state;
  while (s.queue.empty() && !s.ended) {
    s.notify.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await s.notify.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (s.queue.empty()) co_return std::nullopt;
  ChildEvent event = std::move(s.queue.front());
  s.queue.pop_front();
  co_return event;
}

ChildHandle::ChildHandle(std::shared_ptr<ChildProcessState> state) : state_(std::move(state)) {}

ChildHandle::~ChildHandle() {
  // Releasing the handle closes the host's end of the child's standard input.
  std::lock_guard lock(state_->reap_mutex);
  close_fd(state_->stdin_fd);
}

std::uint32_t ChildHandle::pid() const { return static_cast<std::uint32_t>(state_->pid); }

void ChildHandle::with_pid_held(const std::function<void(bool)>& use) {
  std::lock_guard lock(state_->reap_mutex);
  use(!state_->reaped);
}

std::optional<std::string> ChildHandle::terminate(std::unique_ptr<ChildHandle> handle) {
  if (!handle) return std::string("no process");
  auto& s = *handle->state_;
  std::lock_guard lock(s.reap_mutex);
  if (s.reaped) return os_error_text(ESRCH);
  if (kill(s.pid, SIGKILL) != 0) return os_error_text(errno);
  return std::nullopt;
}

// ---- component ----

struct ChildProcessComponent::Impl {
  static constexpr int kWorkers = 2;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;

  // Every fork happens on this one thread, which lives as long as the
  // component: the children's parent-death signal is tied to the thread that
  // forked them, and the runtime's workers carry no such promise.
  std::thread spawner;
  std::mutex spawn_mutex;
  std::condition_variable spawn_cv;
  std::deque<std::function<void()>> spawn_jobs;
  bool stopping = false;

  void spawner_loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(spawn_mutex);
        spawn_cv.wait(lock, [&] { return stopping || !spawn_jobs.empty(); });
        if (spawn_jobs.empty()) return;
        job = std::move(spawn_jobs.front());
        spawn_jobs.pop_front();
      }
      job();
    }
  }

  ChildResult<SpawnedChild> spawn_here(const ChildCommand& command);
};

ChildProcessComponent::ChildProcessComponent() : impl_(std::make_unique<Impl>()) {
  // Processes that the backend's tree orphans (double forks, daemons) are
  // re-parented to the host instead of init, so a tree kill can still find them.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  impl_->spawner = std::thread([impl = impl_.get()] { impl->spawner_loop(); });
  for (int i = 0; i < Impl::kWorkers; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

ChildProcessComponent::~ChildProcessComponent() {
  {
    std::lock_guard lock(impl_->spawn_mutex);
    impl_->stopping = true;
  }
  impl_->spawn_cv.notify_all();
  impl_->spawner.join();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
}

asio::io_context& ChildProcessComponent::runtime() { return impl_->io; }

ChildResult<ChildCommand> ChildProcessComponent::resolve_sidecar(std::string_view name) const {
  ChildResult<ChildCommand> result;
  std::string exe(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", exe.data(), exe.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= exe.size()) {
    result.error = "cannot determine the host executable's path: " +
                   os_error_text(length < 0 ? errno : ENAMETOOLONG);
    return result;
  }
  exe.resize(static_cast<std::size_t>(length));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) {
    result.error = "cannot determine the host executable's directory: " + exe;
    return result;
  }
  result.value = ChildCommand{exe.substr(0, slash + 1) + std::string(name), {}};
  return result;
}

ChildResult<SpawnedChild> ChildProcessComponent::spawn(const ChildCommand& command) {
  std::packaged_task<ChildResult<SpawnedChild>()> task(
      [this, &command] { return impl_->spawn_here(command); });
  auto result = task.get_future();
  {
    std::lock_guard lock(impl_->spawn_mutex);
    if (impl_->stopping) {
      ChildResult<SpawnedChild> refused;
      refused.error = "the child-process component is shutting down";
      return refused;
    }
    impl_->spawn_jobs.emplace_back([&task] { task(); });
  }
  impl_->spawn_cv.notify_one();
  return result.get();
}

ChildResult<SpawnedChild> ChildProcessComponent::Impl::spawn_here(const ChildCommand& command) {
  ChildResult<SpawnedChild> result;
  Pipe in, out, err, exec_status;
  auto fail = [&](std::string error) {
    for (Pipe* p : {&in, &out, &err, &exec_status}) {
      close_fd(p->read);
      close_fd(p->write);
    }
    result.error = std::move(error);
    return std::move(result);
  };
  std::string error;
  if (!make_pipe(in, error) || !make_pipe(out, error) || !make_pipe(err, error) ||
      !make_pipe(exec_status, error)) {
    return fail(error);
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_storage;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      if (item.size() > name.size() && item.substr(0, name.size()) == name &&
          item[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_storage.emplace_back(item);
  }
  for (const auto& [name, value] : command.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& item : env_storage) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::string program = command.program;
  char* argv[] = {program.data(), nullptr};
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  const pid_t host = getpid();

  std::unique_lock registry(posix::watched_children_mutex());
  const pid_t pid = fork();
  if (pid < 0) {
    const int fork_error = errno;
    registry.unlock();
    return fail(os_error_text(fork_error));
  }
  if (pid == 0) {
    // Own session: the backend and what it starts are told apart from the
    // host's other children by session, and a terminal's signals go to the host.
    setsid();
    // Dies with the host, even a host killed without warning.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != host) _exit(127);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &default_action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    if (dup2(in.read, 0) < 0 || dup2(out.write, 1) < 0 || dup2(err.write, 2) < 0) {
      const int e = errno;
      (void)!write(exec_status.write, &e, sizeof e);
      _exit(127);
    }
    // Descriptors the host opened without close-on-exec must not leak into the child.
    if (exec_status.write > 3) close_range(3, static_cast<unsigned>(exec_status.write) - 1, 0);
    close_range(static_cast<unsigned>(exec_status.write) + 1, ~0U, 0);
    execve(program.c_str(), argv, envp.data());
    const int e = errno;
    (void)!write(exec_status.write, &e, sizeof e);
    _exit(127);
  }
  posix::watched().insert(pid);
  registry.unlock();

  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(exec_status.write);
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_status.read, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_status.read);

  auto collect = [&] {
    std::lock_guard lock(posix::watched_children_mutex());
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    posix::watched().erase(pid);
  };
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    collect();
    return fail(os_error_text(exec_error));
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    kill(pid, SIGKILL);
    collect();
    return fail("cannot watch the child: " + os_error_text(e));
  }
  auto state = std::make_shared<ChildProcessState>(io, pid, pidfd, out.read, err.read);
  state->stdin_fd = in.write;
  asio::co_spawn(state->strand, pump_output(state, false), asio::detached);
  asio::co_spawn(state->strand, pump_output(state, true), asio::detached);
  asio::co_spawn(state->strand, watch_exit(state), asio::detached);
  result.value =
      SpawnedChild{std::make_unique<ChildHandle>(state), std::make_shared<ChildEventStream>(state)};
  return result;
}

}  // namespace halcyra
