// halcyra-phone: plays an Android phone on the LAN protocol, driven by a script.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <fstream>
#include <iostream>

#include "phone.h"
#include "script_runner.h"

namespace {

using namespace halcyra::phone;

// The caller picks the stream: --help prints to standard output and returns 0, while argument
// errors print to standard error and return 2.
void usage(std::ostream& out) {
  out << "usage: halcyra-phone --state DIR [--script FILE] [--name NAME]\n"
         "                     [--device-id ID] [--claim-id ID] [--identity-padding BYTES]\n"
         "                     [--protocol-version N] [--tls12] [--call-control]\n"
         "                     [--received DIR]\n"
         "Reads commands from FILE or standard input, one per line, and prints what\n"
         "happens as \"event ...\" lines. Commands:\n"
         "  connect HOST PORT | announce HOST UDP_PORT [MS] | disconnect\n"
         "  pair [token=T] [timestamp=none] [timestamp-offset=S] | unpair\n"
         "  battery PERCENT [charging] | send TYPE [JSON] (a type the desktop lists)\n"
         "  | send-any TYPE [JSON] (any type) | send-fixture NAME | raw TEXT\n"
         "  receive auto|never|hold|release|rate=BYTES_PER_S|close-after=BYTES|discard\n"
         "          (may be combined)\n"
         "  share-file PATH [name=NAME] [cut-after=BYTES] [rate=BYTES_PER_S]\n"
         "             [size=BYTES|unknown] | share-text TEXT | "
         "share-url URL\n"
         "  wait-connected|wait-paired|wait-refused|wait-ring|wait-disconnected [MS]\n"
         "  wait-packet TYPE [MS] | sleep MS | echo TEXT | quit\n"
         "  notify JSON | notify-grown BYTES JSON | notify-icon FILE JSON | cancel-notification "
         "ID\n"
         "  sms-message JSON | contact UID NUMBER NAME...\n"
         "  call ringing|talking NUMBER [NAME...] | call idle | call-fixture NAME\n"
         "  player NAME JSON | player-fixture NAME | player-art NAME FILE\n";
}

// Commands from a file (read whole) or from a pipe or terminal (read as they come).
asio::awaitable<void> drive(Phone& phone, asio::io_context& io, std::optional<std::string> script,
                            int& exit_code) {
  // One runner serves both input modes, so its failure count covers the whole session when it is
  // read at the end.
  ScriptRunner runner(phone, io);
  struct stat st {};
  // A regular file on standard input takes the read-whole path, because asio's descriptor reads
  // need something pollable such as a pipe or terminal. A failed fstat also falls back to plain
  // std::cin.
  bool streaming = !script && fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode);
  if (!streaming) {
    std::ifstream file_in;
    std::istream* in = &std::cin;
    if (script) {
      file_in.open(*script);
      if (!file_in) {
        std::cerr << "halcyra-phone: cannot read " << *script << "\n";
        exit_code = 2;
        co_return;
      }
      in = &file_in;
    }
    // All lines are loaded before the first one runs, so blocking file reads never stall the event
    // loop between commands.
    std::deque<std::string> lines;
    for (std::string line; std::getline(*in, line);) lines.push_back(line);
    for (const auto& line : lines) {
      if (!co_await runner.run(line)) break;
    }
  } else {
    // The descriptor object closes what it owns, so it gets a duplicate and the process keeps its
    // real standard input.
    asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    std::string buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n =
          co_await asio::async_read_until(input, asio::dynamic_buffer(buffer, 1 << 20), '\n',
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec && buffer.empty()) break;
      // On success n counts through the newline, and the buffer may already hold later lines. With
      // "unpair\nquit\n", n is 7: the line is "unpair" and erasing 7 characters leaves "quit\n"
      // for the next pass. On an error such as end of input, the leftover text runs as a last,
      // unterminated line.
      std::string line = ec ? buffer : buffer.substr(0, n - 1);
      buffer.erase(0, ec ? buffer.size() : n);
      if (!co_await runner.run(line)) break;
      if (ec) break;
    }
  }
  // Reached whether the commands ran out or the runner asked to stop; only an unreadable script
  // returns earlier.
  phone.disconnect();
  exit_code = runner.failures() > 0 ? 1 : 0;
}

}  // namespace

// Returns 0 on success, 1 when commands failed or an exception escaped, and 2 for bad arguments or
// an unreadable script.
int main(int argc, char** argv) {
  PhoneOptions options;
  std::optional<std::string> script;
  bool have_state = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and advances i past it. For an option at the end of the line it
    // yields nothing, so that option's branch fails and the final else reports it.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Accepts only a complete non-negative number: "12" passes, while "12k", "-1" and an empty
    // string are refused.
    auto as_number = [](const std::optional<std::string>& v) -> std::optional<long> {
      long n = 0;
      if (!v) return std::nullopt;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
      return n;
    };
    std::optional<std::string> v;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--state" && (v = value())) {
      options.state_dir = *v;
      have_state = true;
    } else if (arg == "--script" && (v = value())) {
      script = *v;
    } else if (arg == "--name" && (v = value())) {
      options.device_name = *v;
    } else if (arg == "--device-id" && (v = value())) {
      options.device_id = *v;
    } else if (arg == "--claim-id" && (v = value())) {
      options.claimed_id = *v;
    } else if (arg == "--identity-padding" && as_number(v = value())) {
      // The condition stored the text in v and parsed it successfully, so parsing it again here
      // must yield a value.
      options.identity_padding = static_cast<std::size_t>(*as_number(v));
    } else if (arg == "--received" && (v = value())) {
      options.received_dir = *v;
    } else if (arg == "--call-control") {
      options.call_control = true;
    } else if (arg == "--tls12") {
      options.tls12_only = true;
    } else if (arg == "--protocol-version" && as_number(v = value())) {
      options.protocol_version = static_cast<int>(*as_number(v));
    } else {
      // Also reached when a known option has a missing or malformed value; arg still names the
      // option, not the value.
      std::cerr << "halcyra-phone: bad argument " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  if (!have_state) {
    std::cerr << "halcyra-phone: --state DIR is required\n";
    usage(std::cerr);
    return 2;
  }
  try {
    asio::io_context io;
    Phone phone(io, options);
    // std::endl flushes, so a program reading through a pipe sees this line before any command
    // runs.
    std::cout << "event ready " << phone.device_id() << std::endl;
    int exit_code = 0;
    // Rethrowing here sends a failure in drive out through io.run() to the catch block below.
    asio::co_spawn(io, drive(phone, io, script, exit_code), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      // Work still pending on the context would otherwise keep run() from returning after the last
      // command.
      io.stop();
    });
    io.run();
    return exit_code;
  } catch (const std::exception& e) {
    std::cerr << "halcyra-phone: " << e.what() << "\n";
    return 1;
  }
}
