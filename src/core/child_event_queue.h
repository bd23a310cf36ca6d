// The events of one spawned child, in the order they happened, and the reading
// of its two output pipes into them. Shared by every platform body of the
// child-process component: the platform owns the pipes and learns of the end of
// the child; everything about lines, ordering and the final termination event
// is decided here. Everything runs on the queue's strand.
#pragma once

#include <utility>  // before Asio: g++ 12 needs it for the awaitable header

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process_text.h"

namespace halcyra {

// One event of a spawned child. Every output line that the child itself wrote
// comes before its termination.
struct ChildEvent {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind;
  // A line's raw bytes with its terminator kept (a last line may have none),
  // or the text of an error report.
  std::string bytes;
  // For `terminated`: the exit code, or none when a signal ended the child.
  std::optional<std::int32_t> exit_code;
};

enum class ChildOutput { out, err };

class ChildEventQueue {
 public:
  using executor_type = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit ChildEventQueue(executor_type strand) : strand_(strand), notify_(strand) {}
  ChildEventQueue(const ChildEventQueue&) = delete;
  ChildEventQueue& operator=(const ChildEventQueue&) = delete;

  executor_type executor() const { return strand_; }

  // Bytes read from one pipe; complete lines become events.
  void output(ChildOutput pipe, std::string_view bytes);
  // That pipe is done: a last line without terminator becomes an event.
  void output_closed(ChildOutput pipe);
  void report_error(std::string text);
  // The child has ended (`code` empty when a signal ended it). The termination
  // event follows once both pipes are done.
  void exited(std::optional<std::int32_t> code);
  bool has_exited() const { return exited_; }

  // The next event, or none once the termination has been taken.
  boost::asio::awaitable<std::optional<ChildEvent>> next();

 private:
  void push(ChildEvent event);
  void maybe_finish();

  executor_type strand_;
  boost::asio::steady_timer notify_;
  std::deque<ChildEvent> queue_;
  LineSplitter lines_[2];
  bool closed_[2] = {false, false};
  bool exited_ = false;
  bool ended_ = false;
  std::optional<std::int32_t> exit_code_;
};

// Reads one of the child's output pipes into `events` until it ends. Once the
// child has ended (the platform then cancels the pending read) only what the
// pipe holds at that moment is taken, through `read_available(buffer)`: the
// child's descendants may keep the pipe open, so its end cannot be awaited, but
// everything the child itself wrote is already buffered. `keep_alive` holds the
// platform's state, which owns `pipe`. Runs on the queue's strand.
template <class Pipe, class ReadAvailable>
boost::asio::awaitable<void> pump_child_output(std::shared_ptr<void> keep_alive,
                                               std::shared_ptr<ChildEventQueue> events, Pipe& pipe,
                                               ChildOutput which, ReadAvailable read_available) {
  namespace asio = boost::asio;
  std::array<char, 8192> buffer;
  for (;;) {
    if (events->has_exited()) {
      while (const std::size_t n = read_available(pipe, asio::buffer(buffer))) {
        events->output(which, std::string_view(buffer.data(), n));
      }
      break;
    }
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) events->output(which, std::string_view(buffer.data(), n));
    if (!ec) continue;
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) break;
    if (ec == asio::error::operation_aborted) continue;  // the child ended: drain above
    events->report_error(std::string(which == ChildOutput::err ? "stderr: " : "stdout: ") +
                         ec.message());
    break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  events->output_closed(which);
  (void)keep_alive;
}

}  // namespace halcyra
