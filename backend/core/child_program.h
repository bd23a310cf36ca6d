// A helper program the backend runs (adb), started without a shell: the arguments go to the
// program as they are. Its standard input, output and error are pipes on the io_context; it
// runs in a process group of its own so that ending it ends whatever it started.
//
// Thread: the io_context's thread.
#pragma once

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace halcyra::core {

class ChildProgram : public std::enable_shared_from_this<ChildProgram> {
 public:
  // Starts argv[0] (looked up on PATH). Returns nullptr and sets `error` when it cannot start
  // (e.g. "adb is not installed").
  static std::shared_ptr<ChildProgram> start(boost::asio::io_context& io,
                                             const std::vector<std::string>& argv,
                                             std::string& error);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  boost::asio::posix::stream_descriptor& input() { return in_; }
  boost::asio::posix::stream_descriptor& output() { return out_; }
  boost::asio::posix::stream_descriptor& errors() { return err_; }

  // Calls `done` with the exit status (as from waitpid) once the program has ended (at once
  // when it already has). One caller; `done` must not hold the program itself. Until it is
  // reaped, a program being waited for stays alive on the io_context.
  void when_exited(std::function<void(int status)> done);
  // Asks the program and its group to end (SIGTERM), and kills them a second later if needed.
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  ChildProgram(boost::asio::io_context& io, pid_t pid, int in, int out, int err);
  void poll();

  boost::asio::posix::stream_descriptor in_, out_, err_;
  boost::asio::steady_timer reap_timer_, kill_timer_;
  pid_t pid_;
  std::optional<int> status_;
  std::function<void(int)> on_exit_;
};

// Reads one of the program's pipes until it ends: `on_data` gets each piece as it arrives and
// returns false to stop reading; `on_end` follows once (after the end, an error or a stop).
// The reading holds the program until it is done.
void read_pipe(std::shared_ptr<ChildProgram> program, boost::asio::posix::stream_descriptor& pipe,
               std::function<bool(std::string_view data)> on_data,
               std::function<void()> on_end = nullptr);

// The text of an exit status for messages: "exited with status 1", "was killed by signal 9".
std::string exit_text(int status);

}  // namespace halcyra::core
