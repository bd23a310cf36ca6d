// Child-process component: spawning programs shipped beside the host, with their
// output delivered as events on the asynchronous runtime, and ending a child
// together with every process it started. One portable interface; the bodies
// live in platform/posix and platform/win.
#pragma once

#include <utility>  // before Asio: g++ 12 needs it for the awaitable header

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_event_queue.h"
#include "core/tree_kill.h"

namespace halcyra {

// The events of one spawn. Read by one consumer, from a coroutine running on
// executor(); the stream ends after the termination.
class ChildEventStream {
 public:
  explicit ChildEventStream(std::shared_ptr<ChildEventQueue> queue) : queue_(std::move(queue)) {}
  using executor_type = ChildEventQueue::executor_type;
  executor_type executor() const { return queue_->executor(); }
  // The next event, or none once the stream has ended.
  boost::asio::awaitable<std::optional<ChildEvent>> next() {
    auto queue = queue_;
    co_return co_await queue->next();
  }

 private:
  std::shared_ptr<ChildEventQueue> queue_;
};

struct ChildProcessState;

// The host's handle of a spawned child. Dropping it releases the child without
// ending it (the host's end of the child's standard input closes). Any thread.
class ChildHandle {
 public:
  explicit ChildHandle(std::shared_ptr<ChildProcessState> state);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  std::uint32_t pid() const;

  // Ends the child and every process it started, also those that left its
  // process group or session or were orphaned on the way. An id that no longer
  // belongs to the child is never signalled; the outcome then says so, but
  // what is left of the child's tree is still ended. Blocks until done.
  // `report`, when given, sees the outcome before the child's end can reach
  // its event stream, so what it logs comes before anything the end causes.
  TreeKillOutcome kill_tree(const std::function<void(const TreeKillOutcome&)>& report = nullptr);

  // Ends the child alone, at once, consuming the handle. Empty on success,
  // otherwise the reason (for example when the child has already ended).
  static std::optional<std::string> terminate(std::unique_ptr<ChildHandle> handle);

 private:
  std::shared_ptr<ChildProcessState> state_;
};

// A program and the variables added to the host's environment for it. It gets
// no arguments and the host's working directory.
struct ChildCommand {
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;
};

struct SpawnedChild {
  std::unique_ptr<ChildHandle> handle;
  std::shared_ptr<ChildEventStream> events;
};

template <class T>
struct ChildResult {
  std::optional<T> value;
  std::string error;  // set when value is empty
  explicit operator bool() const { return value.has_value(); }
};

// Owns the asynchronous runtime (worker threads running one io_context) and
// whatever the platform needs to keep children from outliving the host. On
// Linux that is the keeper program beside the host's executable, started by
// the constructor. The destructor ends every child still running with its
// tree and joins every thread.
class ChildProcessComponent {
 public:
  ChildProcessComponent();
  ~ChildProcessComponent();
  ChildProcessComponent(const ChildProcessComponent&) = delete;
  ChildProcessComponent& operator=(const ChildProcessComponent&) = delete;

  boost::asio::io_context& runtime();

  // The program `name` beside the host's own executable (".exe" added on
  // Windows). Fails only when that directory cannot be determined; does not
  // check that the file exists. Any thread.
  ChildResult<ChildCommand> resolve_sidecar(std::string_view name) const;

  // Starts the command with three pipes. A missing or unrunnable program is a
  // spawn failure carrying the system's reason. Any thread; blocks until the
  // child has started or failed to.
  ChildResult<SpawnedChild> spawn(const ChildCommand& command);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra
