#pragma once
// Reading newline-terminated lines under a size bound, and closing sockets when
// a deadline passes.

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

// `buffer` keeps bytes read past the line for the next call.
template <typename Stream>
asio::awaitable<LineResult> read_line(Stream& stream, std::string& buffer, std::size_t max) {
  boost::system::error_code ec;
  std::size_t n =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, max + 1), '\n',
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return LineResult{std::nullopt, ec == asio::error::not_found || buffer.size() > max
                                           ? LineError::too_long
                                           : LineError::closed};
  }
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return LineResult{std::move(line), LineError::none};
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
