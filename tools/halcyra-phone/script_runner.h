#pragma once
// Runs simulator commands, one per line, from a script or standard input.
//
//   connect HOST PORT            link to a desktop directly
//   announce HOST UDP_PORT [MS]  announce us by UDP and wait for the desktop to connect
//   pair [token=T] [timestamp=none] [timestamp-offset=SECONDS]
//   unpair | disconnect | battery PERCENT [charging]
//   send TYPE [JSON-BODY]        one packet of a type the desktop lists as incoming;
//   send-any TYPE [JSON-BODY]    one packet of any type;  raw TEXT  one line as it is
//   send-fixture NAME            the packet of tests/fixtures/phone_packets/NAME.json
//   receive auto|never|hold|release|rate=BYTES_PER_S|close-after=BYTES   how shared files
//                                                              are taken
//   share-file PATH [name=NAME] [cut-after=BYTES] [size=BYTES|unknown] | share-text TEXT |
//              share-url URL
//   wait-connected|wait-paired|wait-refused|wait-ring|wait-disconnected [MS]
//   wait-packet TYPE [MS]
//   sleep MS | echo TEXT | quit
//
// Lines starting with '#' and blank lines are skipped. A failed command prints
// "event error <command>: <why>", a wait that runs out "event timeout <what>".

#include <string>
#include <vector>

#include "phone.h"

namespace halcyra::phone {

class ScriptRunner {
 public:
  explicit ScriptRunner(Phone& phone, asio::io_context& io) : phone_(phone), io_(io) {}

  // Returns false once "quit" was given.
  asio::awaitable<bool> run(const std::string& line);
  int failures() const { return failures_; }

 private:
  asio::awaitable<bool> wait_for(const std::string& what, std::chrono::milliseconds timeout,
                                 std::function<bool()> done);
  void fail(const std::string& command, const std::string& why);

  Phone& phone_;
  asio::io_context& io_;
  int failures_ = 0;
  int rings_seen_ = 0;
};

std::vector<std::string> split_words(const std::string& line);

}  // namespace halcyra::phone
