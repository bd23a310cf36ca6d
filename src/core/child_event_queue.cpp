/*
 * Turns raw pipe bytes and the child's exit into one ordered queue that next drains. The two pipe
 * closings and the exit may come in any order; the last of the three queues the termination, which
 * keeps it behind the output.
 */
#include "core/child_event_queue.h"

#include <vector>

namespace halcyra {

namespace {

int index_of(ChildOutput pipe) { return pipe == ChildOutput::err ? 1 : 0; }

ChildEvent::Kind line_kind(ChildOutput pipe) {
  return pipe == ChildOutput::err ? ChildEvent::Kind::stderr_line : ChildEvent::Kind::stdout_line;
}

}  // namespace

void ChildEventQueue::push(ChildEvent event) {
  queue_.push_back(std::move(event));
  // Wakes a consumer suspended in next; with none waiting, the event simply stays queued.
  notify_.cancel();
}

void ChildEventQueue::maybe_finish() {
  if (ended_ || !exited_ || !closed_[0] || !closed_[1]) return;
  push(ChildEvent{ChildEvent::Kind::terminated, {}, exit_code_});
  ended_ = true;
}

void ChildEventQueue::output(ChildOutput pipe, std::string_view bytes) {
  std::vector<std::string> lines;
  lines_[index_of(pipe)].feed(bytes, lines);
  for (auto& line : lines) push(ChildEvent{line_kind(pipe), std::move(line), std::nullopt});
}

void ChildEventQueue::output_closed(ChildOutput pipe) {
  const int i = index_of(pipe);
  if (closed_[i]) return;
  std::string rest = lines_[i].finish();
  // Queued before maybe_finish can add the termination, so an unterminated last line still
  // precedes it.
  if (!rest.empty()) push(ChildEvent{line_kind(pipe), std::move(rest), std::nullopt});
  closed_[i] = true;
  maybe_finish();
}

void ChildEventQueue::report_error(std::string text) {
  push(ChildEvent{ChildEvent::Kind::error, std::move(text), std::nullopt});
}

void ChildEventQueue::exited(std::optional<std::int32_t> code) {
  if (exited_) return;
  exited_ = true;
  exit_code_ = code;
  maybe_finish();
}

boost::asio::awaitable<std::optional<ChildEvent>> ChildEventQueue::next() {
  while (queue_.empty() && !ended_) {
    // This expiry is never reached: the wait ends through the cancel in push, and the loop then
    // checks the queue again.
    notify_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await notify_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (queue_.empty()) co_return std::nullopt;
  ChildEvent event = std::move(queue_.front());
  queue_.pop_front();
  co_return event;
}

}  // namespace halcyra
