#include "http/event_hub.h"

#include <vector>

namespace halcyra::http {

namespace {

std::string frame_text(const core::UiEvent& event) {
  return core::frame_of(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void EventHub::publish(core::UiEvent event) {
  const std::string text = frame_text(event);
  std::vector<std::shared_ptr<WsConnection>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (auto conn = it->second.lock()) {
        targets.push_back(std::move(conn));
        ++it;
      } else {
        it = subscribers_.erase(it);
      }
    }
  }
  for (auto& conn : targets) conn->send_text(text);
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void EventHub::on_open(const std::shared_ptr<WsConnection>& conn) {
  {
    std::lock_guard lock(mutex_);
    subscribers_[conn->id()] = conn;
  }
  // The domain publishes on this same thread, so nothing falls between the greeting and
  // the broadcast, and pages already connected are not told twice.
  if (!greeting_) return;
  for (const auto& event : greeting_()) conn->send_text(frame_text(event));
}

void EventHub::on_close(const std::shared_ptr<WsConnection>& conn) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(conn->id());
}

}  // namespace halcyra::http
