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

// `buffer` keeps bytes read past the line for the next call. `max` is read again after every
// chunk, so a limit raised while a read is waiting applies to the line being read.
template <typename Stream>
asio::awaitable<LineResult> read_line(Stream& stream, std::string& buffer, const std::size_t& max) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t scanned = 0;
  for (;;) {
    auto newline = buffer.find('\n', scanned);
    if (newline != std::string::npos && newline <= max) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return LineResult{std::move(line), LineError::none};
    }
    if (newline != std::string::npos || buffer.size() > max) {
      co_return LineResult{std::nullopt, LineError::too_long};
    }
    scanned = buffer.size();
    // Never read more than the line may still take (plus one byte to see it is too long).
    std::size_t room = std::min(kChunk, max + 1 - buffer.size());
    std::size_t old_size = buffer.size();
    buffer.resize(old_size + room);
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buffer.data() + old_size, room),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.resize(old_size + n);
    if (ec && n == 0) co_return LineResult{std::nullopt, LineError::closed};
  }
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
