/*
 * Starts a program with posix_spawnp and follows it until it is reaped. start makes three pipes,
 * spawns the child in its own process group and keeps the parent's pipe ends as asio descriptors.
 * when_exited or terminate sets off poll, which asks waitpid every 25 ms until status_ is filled.
 * An empty status_ means the pid is not yet reaped, and terminate and the destructor check it
 * before they signal. read_pipe runs its own chain of reads beside this.
 */
#include "core/child_program.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halcyra::core {

namespace {

// Has no destructor, so start must close both ends itself on every path; -1 marks an end that is
// not open.
struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

}  // namespace

std::shared_ptr<ChildProgram> ChildProgram::start(boost::asio::io_context& io,
                                                  const std::vector<std::string>& argv,
                                                  std::string& error) {
  if (argv.empty()) {
    error = "no program given";
    return nullptr;
  }
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    // The message is built before the closes, since close may overwrite errno.
    error = std::string("cannot make pipes: ") + std::strerror(errno);
    in.close_both();
    out.close_both();
    err.close_both();
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves its copies 0, 1 and 2 without close-on-exec, so they survive the exec while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // Nothing else of ours goes with it: the service's sockets are not close-on-exec, and a
  // program that forks a daemon (adb's server) would otherwise keep our port open for ever.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means the child leads a new group whose id is its own pid; this is what lets
  // kill(-pid_) reach the program and what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // Ignored signals stay ignored across an exec, so these are put back to their defaults.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited too; a blocked SIGTERM would leave terminate waiting for its
  // SIGKILL.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  // The child's pipe ends are closed next, whether or not the spawn worked: while the parent held
  // a write end, reading that pipe would never reach its end.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  // posix_spawnp returns the error number, so rc is tested here and not errno.
  if (rc != 0) {
    ::close(in.write);
    ::close(out.read);
    ::close(err.read);
    error = rc == ENOENT ? argv[0] + " is not installed (not found on PATH)"
                         : "cannot start " + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::shared_ptr<ChildProgram>(new ChildProgram(io, pid, in.write, out.read, err.read));
}

ChildProgram::ChildProgram(boost::asio::io_context& io, pid_t pid, int in, int out, int err)
    : in_(io, in), out_(io, out), err_(io, err), reap_timer_(io), kill_timer_(io), pid_(pid) {}

ChildProgram::~ChildProgram() {
  if (!status_) {
    // Nobody waits any more: end it now and reap it, so no zombie or orphan is left.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, trying again when a signal interrupts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProgram::when_exited(std::function<void(int)> done) {
  if (status_) {
    if (done) done(*status_);
    return;
  }
  on_exit_ = std::move(done);
  poll();
}

void ChildProgram::poll() {
  if (status_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means there is no child left to wait for, so its
  // status is unknown and recorded as 0.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = r == pid_ ? status : 0;
    kill_timer_.cancel();
    // The group may hold more than the program itself; it goes with it.
    ::kill(-pid_, SIGKILL);
    // on_exit_ is emptied before the call, so the callback runs once and what it captured is freed
    // afterwards.
    if (auto done = std::exchange(on_exit_, nullptr)) done(*status_);
    return;
  }
  // The wait keeps the program object until it is reaped (or the loop is gone, when the
  // destructor ends and reaps it).
  reap_timer_.expires_after(std::chrono::milliseconds(25));
  // Setting the expiry cancels a wait already pending, whose handler then sees an error and stops;
  // calling poll again therefore does not start a second chain.
  reap_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->poll();
  });
}

void ChildProgram::terminate() {
  if (status_) return;
  ::kill(-pid_, SIGTERM);
  kill_timer_.expires_after(std::chrono::seconds(1));
  // Holds only a weak pointer, so this timer does not prolong the program's life.
  kill_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && !self->status_) {
      ::kill(-self->pid_, SIGKILL);
      ::kill(self->pid_, SIGKILL);
    }
  });
  // With no callback waiting, nobody may be polling yet; this starts it, so the program is reaped
  // and kept alive until then.
  if (!on_exit_) poll();
}

namespace {

// pipe refers to a member of the program, so the program pointer beside it must live as long as
// the reader.
struct PipeReader : std::enable_shared_from_this<PipeReader> {
  std::shared_ptr<ChildProgram> program;
  boost::asio::posix::stream_descriptor& pipe;
  std::function<bool(std::string_view)> on_data;
  std::function<void()> on_end;
  std::array<char, 64 * 1024> buffer;

  PipeReader(std::shared_ptr<ChildProgram> p, boost::asio::posix::stream_descriptor& d,
             std::function<bool(std::string_view)> data, std::function<void()> end)
      : program(std::move(p)), pipe(d), on_data(std::move(data)), on_end(std::move(end)) {}

  void next() {
    pipe.async_read_some(
        boost::asio::buffer(buffer),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          bool more = true;
          // Data is handed over before the error is looked at; without an on_data the bytes are
          // read and dropped.
          if (n > 0 && self->on_data)
            more = self->on_data(std::string_view(self->buffer.data(), n));
          if (ec || !more) {
            if (auto end = std::exchange(self->on_end, nullptr)) end();
            return;
          }
          self->next();
        });
  }
};

}  // namespace

void read_pipe(std::shared_ptr<ChildProgram> program, boost::asio::posix::stream_descriptor& pipe,
               std::function<bool(std::string_view)> on_data, std::function<void()> on_end) {
  auto reader =
      std::make_shared<PipeReader>(std::move(program), pipe, std::move(on_data), std::move(on_end));
  // From here only the pending read's handler owns the reader, which goes when next is no longer
  // called.
  reader->next();
}

// Takes the raw waitpid status, not the exit code: on Linux, exit code 1 arrives as 256 and is
// printed as 1.
std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace halcyra::core
