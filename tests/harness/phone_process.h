// The phone simulator (halcyra-phone) as a child process: commands on its standard input,
// "event ..." lines read back from its output (see docs/protocol.md).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::test {

class PhoneProcess {
 public:
  // `args` are the simulator's options (--name, --protocol-version, ...). With
  // `state_of` the phone keeps another one's identity and certificate (its state_dir()).
  explicit PhoneProcess(std::vector<std::string> args = {},
                        const std::filesystem::path& state_of = {});
  ~PhoneProcess();
  PhoneProcess(const PhoneProcess&) = delete;
  PhoneProcess& operator=(const PhoneProcess&) = delete;

  const std::string& id() const { return id_; }
  const std::filesystem::path& state_dir() const { return state_; }

  // Sends one command line ("connect 127.0.0.1 1716", "pair", "battery 50", ...).
  void run(const std::string& command);
  // The next output line matching `pattern` (a regular expression searched in the line),
  // consuming the lines before it; nullopt on timeout or when the phone has ended.
  std::optional<std::string> expect(const std::string& pattern,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // "quit", then waits; returns the exit status (0, or 1 after a failed scripted step).
  int stop();
  std::string output() const;  // every line so far, stderr after stdout

 private:
  bool read_some(std::chrono::milliseconds timeout);

  std::filesystem::path state_, log_;
  bool own_state_ = false;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1;
  std::string partial_, history_;
  std::deque<std::string> lines_;
  std::string id_;
};

}  // namespace halcyra::test
