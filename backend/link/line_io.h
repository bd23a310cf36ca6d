#pragma once
// Reading newline-terminated lines under a size bound, and closing sockets when
// a deadline passes.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "asio_fwd.h"

namespace halcyra::link {

enum class LineError { none, closed, too_long };

struct LineResult {
  std::optional<std::string> line;  // without '\n' (and without a trailing '\r')
  LineError error = LineError::none;
};

// Bytes read from a stream and not yet returned as lines. Taking a line moves `start` instead
// of erasing, so a burst of many short lines costs time in proportion to its bytes; the taken
// bytes are dropped once per read.
struct LineBuffer {
  std::string bytes;
  std::size_t start = 0;

  std::string rest() const { return bytes.substr(start); }
};

// `max` is read again after every chunk, so a limit raised while a read is waiting applies to
// the line being read.
template <typename Stream>
asio::awaitable<LineResult> read_line(Stream& stream, LineBuffer& buffer, const std::size_t& max) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string& bytes = buffer.bytes;
  std::size_t scanned = buffer.start;
  for (;;) {
    auto newline = bytes.find('\n', scanned);
    if (newline != std::string::npos && newline - buffer.start <= max) {
      std::string line = bytes.substr(buffer.start, newline - buffer.start);
      buffer.start = newline + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return LineResult{std::move(line), LineError::none};
    }
    if (newline != std::string::npos || bytes.size() - buffer.start > max) {
      co_return LineResult{std::nullopt, LineError::too_long};
    }
    bytes.erase(0, buffer.start);
    buffer.start = 0;
    scanned = bytes.size();
    // Never read more than the line may still take (plus one byte to see it is too long).
    std::size_t room = std::min(kChunk, max + 1 - bytes.size());
    std::size_t old_size = bytes.size();
    bytes.resize(old_size + room);
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(bytes.data() + old_size, room),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    bytes.resize(old_size + n);
    if (ec && n == 0) co_return LineResult{std::nullopt, LineError::closed};
  }
}

// For one line at a time: `buffer` keeps the bytes read past the line.
template <typename Stream>
asio::awaitable<LineResult> read_line(Stream& stream, std::string& buffer, const std::size_t& max) {
  LineBuffer lines{std::move(buffer)};
  LineResult r = co_await read_line(stream, lines, max);
  buffer = lines.rest();
  co_return r;
}

// Closes `socket` unless cancelled before `timeout`; owns only a weak reference.
class Deadline {
 public:
  template <typename Closable>
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration timeout,
           std::weak_ptr<Closable> target)
      : timer_(std::make_shared<asio::steady_timer>(ex, timeout)) {
    timer_->async_wait([target](boost::system::error_code ec) {
      if (ec) return;
      if (auto t = target.lock()) {
        boost::system::error_code ignored;
        t->lowest_layer().close(ignored);
      }
    });
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void cancel() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace halcyra::link
