/*
 * Runs a phone script one line at a time. `run` splits a line into words, picks the command by the
 * first one and calls the phone, its share or its screen; names it does not know go to the phone's
 * features. Commands leave their failure in one error text, which is printed and counted at the
 * end of `run`, while waits count their own timeouts. A failure does not stop the script: only
 * "quit" returns false.
 */
#include "script_runner.h"

#include <charconv>
#include <iostream>

namespace halcyra::phone {

namespace {

// Takes the word only if all of it is a number that fits a long: "-5" is accepted, while "5s",
// "+5", an empty word and an overflowing value give nothing.
std::optional<long> number(const std::string& s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text after the first `skip` words of `line`.
std::string rest_of(const std::string& line, std::size_t skip) {
  // Each round moves `pos` past one word, and the last step skips the blanks before the text. For
  // "send T  {"a": 1}" and a skip of 2 the result is {"a": 1} with its inner spaces intact, which
  // joining split words would lose.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return {};
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return {};
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? std::string{} : line.substr(pos);
}

}  // namespace

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string::npos) {
    std::size_t end = line.find_first_of(" \t\r", pos);
    words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // After the last word `end` is npos; searching from there finds nothing, which ends the loop.
    pos = end;
  }
  return words;
}

void ScriptRunner::fail(const std::string& command, const std::string& why) {
  ++failures_;
  // std::endl flushes, so a program reading this output through a pipe sees the event at once.
  std::cout << "event error " << command << ": " << why << std::endl;
}

asio::awaitable<bool> ScriptRunner::wait_for(const std::string& what,
                                             std::chrono::milliseconds timeout,
                                             std::function<bool()> done) {
  // A steady clock keeps the timeout right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so a wait with a timeout of 0 succeeds if it
  // already holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ++failures_;
      std::cout << "event timeout " << what << std::endl;
      co_return false;
    }
    // Woken early by any event; otherwise look again every 50 ms.
    phone_.wake().expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    // An early wake cancels the timer, which completes the wait with an error; redirecting it into
    // `ec` keeps it from being thrown. The code is ignored because the loop tests the condition
    // again either way.
    co_await phone_.wake().async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

asio::awaitable<bool> ScriptRunner::run(const std::string& line) {
  auto words = split_words(line);
  // Words are never empty, so looking at the first character needs no check of its own.
  if (words.empty() || words[0][0] == '#') co_return true;
  const std::string& cmd = words[0];
  // Gives the fallback both for an absent argument and for one that is not a number.
  auto arg_ms = [&](std::size_t i, long fallback) {
    return std::chrono::milliseconds(i < words.size() ? number(words[i]).value_or(fallback)
                                                      : fallback);
  };
  std::string error;
  if (cmd == "quit") {
    co_return false;
  } else if (cmd == "connect" && words.size() == 3 && number(words[2])) {
    error = co_await phone_.connect(words[1], static_cast<int>(*number(words[2])));
  } else if (cmd == "announce" && words.size() >= 3 && number(words[2])) {
    error =
        co_await phone_.announce(words[1], static_cast<int>(*number(words[2])), arg_ms(3, 5000));
  } else if (cmd == "pair") {
    PairArgs args;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto& w = words[i];
      if (w.rfind("token=", 0) == 0) {
        args.token = w.substr(6);
      } else if (w == "timestamp=none") {
        args.with_timestamp = false;
      } else if (w.rfind("timestamp-offset=", 0) == 0 && number(w.substr(17))) {
        // The prefix is 17 characters long, and the offset may be negative: "timestamp-offset=-60"
        // gives -60.
        args.timestamp_offset = *number(w.substr(17));
      } else {
        error = "unknown argument " + w;
      }
    }
    // One unknown argument keeps the whole command from running, so a mistyped option cannot pass
    // as a plain pairing.
    if (error.empty()) error = phone_.pair(args);
  } else if (cmd == "unpair") {
    error = phone_.unpair();
  } else if (cmd == "disconnect") {
    phone_.disconnect();
  } else if (cmd == "battery" && words.size() >= 2 && number(words[1])) {
    error = phone_.battery(static_cast<int>(*number(words[1])),
                           words.size() > 2 && words[2] == "charging");
  } else if ((cmd == "send" || cmd == "send-any") && words.size() >= 2) {
    error = phone_.send(words[1], rest_of(line, 2), cmd == "send-any");
  } else if (cmd == "send-fixture" && words.size() == 2) {
    error = phone_.send_fixture(words[1]);
  } else if (cmd == "receive" && words.size() >= 2) {
    error = phone_.share().set_receive({words.begin() + 1, words.end()});
  } else if (cmd == "share-file" && words.size() >= 2) {
    std::optional<std::string> name;
    std::optional<std::uint64_t> cut_after;
    std::optional<std::uint64_t> rate;
    std::optional<std::int64_t> announce;
    // The sign is tested before each cast to unsigned, since -1 would turn into a huge size. A
    // rate of 0 is refused, a cut after 0 bytes is allowed, and if an option is repeated the last
    // one counts.
    for (std::size_t i = 2; i < words.size(); ++i) {
      const auto& w = words[i];
      if (w.rfind("name=", 0) == 0) {
        name = w.substr(5);
      } else if (w.rfind("cut-after=", 0) == 0 && number(w.substr(10)) &&
                 *number(w.substr(10)) >= 0) {
        cut_after = static_cast<std::uint64_t>(*number(w.substr(10)));
      } else if (w.rfind("rate=", 0) == 0 && number(w.substr(5)) && *number(w.substr(5)) > 0) {
        rate = static_cast<std::uint64_t>(*number(w.substr(5)));
      } else if (w == "size=unknown") {
        // -1 tells `share_file` to announce no size, whereas leaving `announce` unset means the
        // file's real size.
        announce = -1;
      } else if (w.rfind("size=", 0) == 0 && number(w.substr(5)) && *number(w.substr(5)) >= 0) {
        announce = *number(w.substr(5));
      } else {
        error = "unknown argument " + w;
      }
    }
    // The link alone is not enough: an error from the options above must also stop the transfer.
    if (auto* link = phone_.paired_link(error); link && error.empty()) {
      error = phone_.share().share_file(*link, words[1], name, cut_after, rate, announce);
    }
  } else if (cmd == "share-text" || cmd == "share-url") {
    if (auto* link = phone_.paired_link(error)) {
      error = cmd == "share-text" ? phone_.share().share_text(*link, rest_of(line, 1))
                                  : phone_.share().share_url(*link, rest_of(line, 1));
    }
  } else if ((cmd == "screen-share" || cmd == "camera-clip") && words.size() >= 2) {
    int fps = 30;
    bool loop = false, raw = false;
    std::string stamps;
    for (std::size_t i = 2; i < words.size(); ++i) {
      const auto& w = words[i];
      if (cmd == "screen-share" && w.rfind("stamps=", 0) == 0 && w.size() > 7) {
        stamps = w.substr(7);
      } else if (w.rfind("fps=", 0) == 0 && number(w.substr(4)) && *number(w.substr(4)) > 0 &&
                 *number(w.substr(4)) <= 240) {
        fps = static_cast<int>(*number(w.substr(4)));
      } else if (w == "loop") {
        loop = true;
      } else if (cmd == "screen-share" && w == "raw") {
        raw = true;
      } else {
        error = "unknown argument " + w;
      }
    }
    // Setting the clip needs no paired link. After a bad option the other branch is tried even for
    // "camera-clip", and its own test of `error` is what keeps a screen share from starting.
    if (error.empty() && cmd == "camera-clip") {
      error = phone_.screen().set_camera_clip(words[1], fps);
    } else if (auto* link = phone_.paired_link(error); link && error.empty()) {
      error = phone_.screen().share(*link, words[1], fps, loop, stamps, raw);
    }
  } else if (cmd == "camera-flood" && words.size() == 2 && number(words[1]) &&
             *number(words[1]) > 0 && *number(words[1]) <= 64) {
    if (auto* link = phone_.paired_link(error))
      error = phone_.screen().flood_camera(*link, static_cast<int>(*number(words[1])));
  } else if (cmd == "camera-pause" || cmd == "camera-resume") {
    if (auto* link = phone_.paired_link(error))
      error = phone_.screen().pause_camera(*link, cmd == "camera-pause");
  } else if (cmd == "screen-end") {
    if (auto* link = phone_.paired_link(error)) error = phone_.screen().end(*link);
  } else if (cmd == "raw") {
    error = phone_.send_raw(rest_of(line, 1));
  } else if (cmd == "sleep" && words.size() == 2 && number(words[1])) {
    // Uses a timer of its own rather than the phone's wake timer, so events arriving meanwhile do
    // not shorten the sleep.
    asio::steady_timer t(io_, arg_ms(1, 0));
    co_await t.async_wait(asio::use_awaitable);
  } else if (cmd == "echo") {
    std::cout << "echo " << rest_of(line, 1) << std::endl;
  } else if (cmd == "wait-connected") {
    co_await wait_for("connected", arg_ms(1, 10000), [&] { return phone_.connected(); });
  } else if (cmd == "wait-disconnected") {
    co_await wait_for("disconnected", arg_ms(1, 10000), [&] { return !phone_.connected(); });
  } else if (cmd == "wait-paired") {
    // A refusal or a lost connection also ends the wait, instead of letting it run to the timeout;
    // the check below then tells these outcomes from success.
    co_await wait_for("paired", arg_ms(1, 40000),
                      [&] { return phone_.paired() || phone_.refused() || !phone_.connected(); });
    if (!phone_.paired()) error = "not paired";
  } else if (cmd == "wait-refused") {
    co_await wait_for("refused", arg_ms(1, 40000), [&] { return phone_.refused(); });
  } else if (cmd == "wait-ring") {
    // Rings already waited for are remembered between commands, so one that came before this line
    // still counts. With 3 rings and 1 seen the wait ends at once and all 3 become seen, so the
    // next wait needs a fourth.
    int seen = rings_seen_;
    if (co_await wait_for("ring", arg_ms(1, 10000), [&] { return phone_.rings() > seen; })) {
      rings_seen_ = phone_.rings();
    }
  } else if (cmd == "wait-packet" && words.size() >= 2) {
    std::string type = words[1];
    co_await wait_for("packet " + type, arg_ms(2, 10000), [&] { return phone_.has_packet(type); });
  } else if (!phone_.feature_command(words, rest_of(line, 1), error)) {
    error = "unknown command or wrong arguments";
  }
  // The common end for the commands' errors. A timed-out wait has already been counted and printed
  // by `wait_for` and leaves `error` alone.
  if (!error.empty()) fail(cmd, error);
  co_return true;
}

}  // namespace halcyra::phone
