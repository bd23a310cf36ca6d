// POSIX body of the child-process component. Children are started by the
// keeper program (platform/posix/process_keeper.h), which also reports their
// ends and kills their trees; their output pipes are read here, on Asio.
#include "core/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/posix/os_error_text.h"
#include "platform/posix/process_keeper.h"

// POSIX leaves this declaration to the program; spawn reads it to build the child's environment.
extern char** environ;

namespace asio = boost::asio;

namespace halcyra {

using posix::os_error_text;

namespace {

constexpr const char* kKeeperGone = "the process keeper has ended";

// Our descriptors stay above the standard three even when the host was started
// with some of them closed, so they never land where a child's go.
int raise_fd(int fd) {
  // For example, 1 is duplicated to the lowest free number from 3 up and the original is closed. A
  // failed duplication returns -1, which Pipe::open reports.
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Owns both ends until they are released, so the early returns in spawn close whatever was opened.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  bool open(std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = os_error_text(errno);
      return false;
    }
    read = raise_fd(fds[0]);
    write = raise_fd(fds[1]);
    if (read < 0 || write < 0) {
      error = os_error_text(errno);
      return false;
    }
    return true;
  }
  // Leaves -1 behind, so the destructor does not close an end that now belongs to someone else.
  int release_read() { return std::exchange(read, -1); }
  int release_write() { return std::exchange(write, -1); }
};

// Reads what a pipe holds right now without waiting.
std::size_t read_available(asio::posix::stream_descriptor& pipe, asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  if (ec) return 0;
  // An empty pipe, end of file and a read error all come back as 0; the caller cannot tell them
  // apart here.
  const std::size_t n = pipe.read_some(buffer, ec);
  return ec ? 0 : n;
}

}  // namespace

// The shared link to the keeper, held by the component and by every handle, so
// a handle kept too long finds the keeper gone instead of a dangling pointer.
struct KeeperClient {
  // Null when the keeper could not be started; start_error then says why.
  std::unique_ptr<posix::KeeperLink> link;
  std::string start_error;

  std::optional<keeper::Frame> call(keeper::Message type, std::string_view payload,
                                    const std::vector<int>& fds = {}) {
    if (!link) return std::nullopt;
    return link->call(type, payload, fds);
  }
  TreeKillOutcome kill_tree(pid_t pid);
};

// Everything the host keeps for one child, shared by the handle, the table of running children and
// the work queued on its strand. The last of them to let go closes the output pipes.
struct ChildProcessState {
  ChildProcessState(asio::io_context& io, pid_t child, int out_fd, int err_fd, int in_fd,
                    std::shared_ptr<KeeperClient> keeper)
      : pid(child),
        events(std::make_shared<ChildEventQueue>(asio::make_strand(io))),
        out(events->executor(), out_fd),
        err(events->executor(), err_fd),
        stdin_fd(in_fd),
        keeper(std::move(keeper)) {}

  // On the strand: the keeper has collected the child.
  void exited(std::optional<std::int32_t> code) {
    events->exited(code);
    boost::system::error_code ignored;
    // Wakes reads that are still waiting. A surviving descendant may hold the pipe's write end
    // open, in which case end of file would not come by itself.
    out.cancel(ignored);
    err.cancel(ignored);
  }

  const pid_t pid;
  // Must stay declared before out and err, which are built on its executor; that puts pipe reads
  // and events on one strand.
  std::shared_ptr<ChildEventQueue> events;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::mutex stdin_mutex;
  // Held while a tree kill's outcome is reported; the end waits for it.
  std::mutex end_mutex;
  // The host's end of the child's standard input; closed when the handle goes.
  int stdin_fd;
  std::shared_ptr<KeeperClient> keeper;
};

// ---- handle ----

ChildHandle::ChildHandle(std::shared_ptr<ChildProcessState> state) : state_(std::move(state)) {}

// Closing the host's end lets the child read end of file on its standard input. The rest of the
// state lives on while others hold it, so the child's end can still be reported.
ChildHandle::~ChildHandle() {
  std::lock_guard lock(state_->stdin_mutex);
  if (state_->stdin_fd >= 0) close(state_->stdin_fd);
  state_->stdin_fd = -1;
}

std::uint32_t ChildHandle::pid() const { return static_cast<std::uint32_t>(state_->pid); }

// The mutex is held across both the kill and the report, so an end posted by child_ended waits
// until the outcome has been reported. The mutex is not recursive: report must not call kill_tree
// on the same child.
TreeKillOutcome ChildHandle::kill_tree(const std::function<void(const TreeKillOutcome&)>& report) {
  std::lock_guard hold(state_->end_mutex);
  TreeKillOutcome outcome = state_->keeper->kill_tree(state_->pid);
  if (report) report(outcome);
  return outcome;
}

// Blocks for the keeper's answer. A missing link, a failed call and an unexpected message type all
// count as the keeper being gone.
TreeKillOutcome KeeperClient::kill_tree(pid_t pid) {
  TreeKillOutcome outcome;
  keeper::PayloadWriter request;
  request.u32(static_cast<std::uint32_t>(pid));
  auto reply = call(keeper::Message::kill_tree, request.bytes());
  if (!reply || reply->type != keeper::Message::tree_killed) {
    outcome.error = kKeeperGone;
    return outcome;
  }
  keeper::PayloadReader in(reply->payload);
  outcome.status = in.u32();
  outcome.diagnostics = in.text();
  // Checked after both reads, so an answer cut short in either field leaves ran false.
  outcome.ran = in.ok();
  if (!outcome.ran) outcome.error = "malformed answer from the process keeper";
  return outcome;
}

// Returns nothing on success and an error text otherwise. The handle is taken over, so the child's
// standard input is closed too, but only after the keeper has answered.
std::optional<std::string> ChildHandle::terminate(std::unique_ptr<ChildHandle> handle) {
  if (!handle) return std::string("no process");
  keeper::PayloadWriter request;
  request.u32(static_cast<std::uint32_t>(handle->state_->pid));
  auto reply = handle->state_->keeper->call(keeper::Message::terminate, request.bytes());
  if (!reply || reply->type != keeper::Message::terminated) return std::string(kKeeperGone);
  keeper::PayloadReader in(reply->payload);
  // The keeper sends an errno value, with 0 for success.
  const int error = static_cast<int>(in.u32());
  if (error != 0) return os_error_text(error);
  return std::nullopt;
}

// ---- component ----

struct ChildProcessComponent::Impl {
  // With more than one thread running the context, handlers of the same child are kept apart only
  // by its strand.
  static constexpr int kWorkers = 2;

  asio::io_context io;
  // Keeps run() from returning while there is nothing to do, for instance before the first child.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<KeeperClient> keeper = std::make_shared<KeeperClient>();

  // Children whose end has not been reported yet (kept alive until it is, as
  // their handle and pipes may all be gone by then), and ends that arrived
  // before their spawn had registered the child.
  std::mutex children_mutex;
  std::unordered_map<pid_t, std::shared_ptr<ChildProcessState>> children;
  std::unordered_map<pid_t, std::optional<std::int32_t>> early_ends;
  bool keeper_gone = false;

  // Takes the child out of the table under the lock but posts outside it. If spawn has not
  // registered the pid yet, the code is left in early_ends for spawn to pick up.
  void child_ended(pid_t pid, std::optional<std::int32_t> code) {
    std::shared_ptr<ChildProcessState> state;
    {
      std::lock_guard lock(children_mutex);
      auto found = children.find(pid);
      if (found == children.end()) {
        early_ends[pid] = code;
        return;
      }
      state = std::move(found->second);
      children.erase(found);
    }
    asio::post(state->events->executor(), [state, code] {
      std::lock_guard hold(state->end_mutex);
      state->exited(code);
    });
  }

  // After the keeper has gone nothing more will be reported: every child
  // still watched is taken as ended.
  void keeper_ended() {
    std::unordered_map<pid_t, std::shared_ptr<ChildProcessState>> left;
    {
      // The flag and the swap share one lock, so a concurrent spawn either has its child in this
      // batch or sees the flag; no child is left waiting for an end.
      std::lock_guard lock(children_mutex);
      keeper_gone = true;
      left.swap(children);
    }
    for (auto& [pid, state] : left) {
      asio::post(state->events->executor(), [state = state] {
        state->events->report_error(kKeeperGone);
        state->exited(std::nullopt);
      });
    }
  }

  // Reads frames of a fixed-size header and a payload until the socket fails or a frame makes no
  // sense, then treats the keeper as gone. In an exit frame the three numbers are pid, has-code
  // flag and code: 4242, 1, 0 means exit code 0, while 4242, 0, 0 means ended without a code.
  asio::awaitable<void> read_keeper_events(int socket) {
    asio::posix::stream_descriptor events(io, socket);
    for (;;) {
      char header[keeper::kHeaderSize];
      boost::system::error_code ec;
      co_await asio::async_read(events, asio::buffer(header),
                                asio::redirect_error(asio::use_awaitable, ec));
      keeper::Message type{};
      std::uint32_t size = 0;
      if (ec || !keeper::decode_header(header, type, size)) break;
      std::string payload(size, '\0');
      co_await asio::async_read(events, asio::buffer(payload),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Skipped only after the payload has been read, so the next read starts at a header again.
      if (type != keeper::Message::exited) continue;
      keeper::PayloadReader in(payload);
      const auto pid = static_cast<pid_t>(in.u32());
      const bool has_code = in.u32() != 0;
      const auto code = static_cast<std::int32_t>(in.u32());
      if (!in.ok()) break;
      child_ended(pid, has_code ? std::optional<std::int32_t>(code) : std::nullopt);
    }
    keeper_ended();
  }

  ChildResult<SpawnedChild> spawn(const ChildCommand& command);
};

// A keeper that cannot be found or started does not fail construction; the reason is kept and each
// spawn returns it.
ChildProcessComponent::ChildProcessComponent() : impl_(std::make_unique<Impl>()) {
  // The keeper is installed beside the host, as the backend is.
  auto keeper = resolve_sidecar("halcyra-keeper");
  if (keeper) {
    impl_->keeper->link =
        posix::KeeperLink::start(keeper.value->program, impl_->keeper->start_error);
  } else {
    impl_->keeper->start_error = "cannot start the process keeper: " + keeper.error;
  }
  if (impl_->keeper->link) {
    // Only queued here; it starts once a worker below runs the context.
    asio::co_spawn(impl_->io, impl_->read_keeper_events(impl_->keeper->link->take_event_socket()),
                   asio::detached);
  }
  for (int i = 0; i < Impl::kWorkers; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] {
      // Linux allows 15 characters plus the terminator, and this name uses all 15; a longer one
      // would be refused.
      pthread_setname_np(pthread_self(), "halcyra-runtime");
      impl->io.run();
    });
  }
}

ChildProcessComponent::~ChildProcessComponent() {
  // The keeper kills whatever is still running below it before it exits.
  if (impl_->keeper->link) impl_->keeper->link->close();
  // stop() makes run() return without finishing queued handlers. The joins must come before impl_
  // is destroyed, because the workers use it through a plain pointer.
  impl_->work.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
}

asio::io_context& ChildProcessComponent::runtime() { return impl_->io; }

// Gives the path of a program in the host's own directory: for a host at /opt/app/host, the name
// "tool" becomes /opt/app/tool. Whether that file exists is not checked.
ChildResult<ChildCommand> ChildProcessComponent::resolve_sidecar(std::string_view name) const {
  ChildResult<ChildCommand> result;
  std::string exe(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink cuts a long path without an error, so a result that fills the whole buffer is taken
  // as too long.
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
  return impl_->spawn(command);
}

// Opens the three pipes, has the keeper start the child on their far ends, then registers the
// child and starts reading its output. A failure comes back as an error text, and the pipes close
// by themselves.
ChildResult<SpawnedChild> ChildProcessComponent::Impl::spawn(const ChildCommand& command) {
  ChildResult<SpawnedChild> result;
  if (!keeper->link) {
    result.error = keeper->start_error;
    return result;
  }
  Pipe in, out, err;
  std::string error;
  if (!in.open(error) || !out.open(error) || !err.open(error)) {
    result.error = std::move(error);
    return result;
  }

  // The host's environment as it is now, with the command's variables in
  // place of any of the same name.
  keeper::PayloadWriter request;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      // With a command variable PATH, "PATH=/bin" matches because character 4 is '=', while
      // "PATHEXT=x" has an E there and is kept.
      replaced = replaced || (item.size() > name.size() && item.substr(0, name.size()) == name &&
                              item[name.size()] == '=');
    }
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  // The order is the keeper's format: program, number of entries, then the entries themselves.
  request.text(command.program).u32(static_cast<std::uint32_t>(env.size()));
  for (const auto& entry : env) request.text(entry);

  auto reply =
      keeper->call(keeper::Message::spawn, request.bytes(), {in.read, out.write, err.write});
  if (!reply) {
    result.error = kKeeperGone;
    return result;
  }
  keeper::PayloadReader answer(reply->payload);
  if (reply->type == keeper::Message::spawn_failed) {
    result.error = answer.text();
    return result;
  }
  // Read before the type is checked; a payload too short for it makes ok() false and is rejected
  // below.
  const auto pid = static_cast<pid_t>(answer.u32());
  if (reply->type != keeper::Message::started || !answer.ok()) {
    result.error = "malformed answer from the process keeper";
    return result;
  }

  // The host's ends now belong to the state, so the Pipe destructors leave them alone.
  auto state = std::make_shared<ChildProcessState>(io, pid, out.release_read(), err.release_read(),
                                                   in.release_write(), keeper);
  // The outer optional says whether the child has already ended, the inner one whether there is an
  // exit code.
  std::optional<std::optional<std::int32_t>> ended_already;
  {
    std::lock_guard lock(children_mutex);
    if (auto early = early_ends.find(pid); early != early_ends.end()) {
      ended_already = early->second;
      // Removed so that a later child given the same pid is not taken as already ended.
      early_ends.erase(early);
    } else if (keeper_gone) {
      // Ended without a code. Assigning nullopt instead would empty the outer optional and the end
      // would not be reported.
      ended_already = std::optional<std::int32_t>();
    } else {
      children.emplace(pid, state);
    }
  }
  auto reader = [](asio::posix::stream_descriptor& pipe, asio::mutable_buffer buffer) {
    return read_available(pipe, buffer);
  };
  // Both pumps run on the child's strand, so its output and its end are handled one at a time.
  asio::co_spawn(state->events->executor(),
                 pump_child_output(state, state->events, state->out, ChildOutput::out, reader),
                 asio::detached);
  asio::co_spawn(state->events->executor(),
                 pump_child_output(state, state->events, state->err, ChildOutput::err, reader),
                 asio::detached);
  if (ended_already) {
    // Goes through the strand like an ordinary end, and is queued after both pumps.
    asio::post(state->events->executor(), [state, code = *ended_already] { state->exited(code); });
  }
  result.value = SpawnedChild{std::make_unique<ChildHandle>(state),
                              std::make_shared<ChildEventStream>(state->events)};
  return result;
}

}  // namespace halcyra
