// Child-process component: spawning programs shipped beside the host, with their
// output delivered as events on the asynchronous runtime. One portable
// interface; the bodies live in platform/posix and platform/win.
#pragma once

#include <utility>  // before Asio: g++ 12 needs it for the awaitable header

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra {

// One event of a spawned child, in the order it happened. Every output line
// that the child itself wrote comes before its termination.
struct ChildEvent {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind;
  // A line's raw bytes with its terminator kept (a last line may have none),
  // or the text of an error report.
  std::string bytes;
  // For `terminated`: the exit code, or none when a signal ended the child.
  std::optional<std::int32_t> exit_code;
};

struct ChildProcessState;

// The events of one spawn. Read by one consumer, from a coroutine running on
// executor(); the stream ends after the termination or when the runtime stops.
class ChildEventStream {
 public:
  explicit ChildEventStream(std::shared_ptr<ChildProcessState> state);
  using executor_type = boost::asio::strand<boost::asio::io_context::executor_type>;
  executor_type executor() const;
  // The next event, or none once the stream has ended.
  boost::asio::awaitable<std::optional<ChildEvent>> next();

 private:
  std::shared_ptr<ChildProcessState> state_;
};

// The host's handle of a spawned child. Dropping it releases the child without
// ending it (the host's end of the child's standard input closes). Any thread.
class ChildHandle {
 public:
  explicit ChildHandle(std::shared_ptr<ChildProcessState> state);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  std::uint32_t pid() const;

  // Runs `use` while the child's process id cannot pass to another process:
  // `use(true)` while the child is still ours (running, or ended but not yet
  // collected), `use(false)` once its end has been collected. Blocks the
  // collection of the child's status for as long as `use` runs.
  void with_pid_held(const std::function<void(bool)>& use);

  // Ends the child at once, consuming the handle. Empty on success, otherwise
  // the reason (for example when the child has already ended).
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

// Registered by the host at start-up. Owns the asynchronous runtime (worker
// threads running one io_context) and one long-lived thread that performs
// every spawn. Process-wide: construct one.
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
