/*
 * Keeps what a newcomer needs, the latest parameter sets and picture size, and passes each
 * published message to the members under one lock. Parameter sets go to everyone, while pictures
 * pass a check of each member's backlog and its wait for a key frame. A needed key frame is noted
 * under the lock and requested after it is released, so the callback may call back into the relay.
 */
#include "screen_relay.h"

#include <nlohmann/json.hpp>

namespace halcyra::features {

ScreenRelay::ScreenRelay(std::function<void()> want_key_frame)
    : want_key_frame_(std::move(want_key_frame)) {}

std::shared_ptr<const std::string> ScreenRelay::meta_locked() const {
  if (!size_) return nullptr;
  return std::make_shared<const std::string>(
      nlohmann::json{{"type", "meta"}, {"width", size_->width}, {"height", size_->height}}.dump());
}

std::uint64_t ScreenRelay::join(Viewer viewer) {
  bool ask = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    Member& m = members_[id];
    m.viewer = std::move(viewer);
    if (auto meta = meta_locked()) m.viewer.send(meta, false);
    if (param_sets_) m.viewer.send(param_sets_, true);
    ask = pictures_ > 0;  // a stream is under way: its next key frame may be far off
  }
  if (ask && want_key_frame_) want_key_frame_();
  return id;
}

void ScreenRelay::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  members_.erase(id);
}

void ScreenRelay::publish(const H264Message& message) {
  if (!message.bytes || message.bytes->empty()) return;
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    if (message.parameter_sets_only()) {
      param_sets_ = message.bytes;
      std::shared_ptr<const std::string> meta;
      // The size text is sent again only when the size changes, and goes ahead of the parameter
      // sets it belongs to.
      if (message.size && message.size != size_) {
        size_ = message.size;
        meta = meta_locked();
      }
      // Small, and needed before any key frame: every viewer gets them.
      for (auto& [id, m] : members_) {
        if (meta) m.viewer.send(meta, false);
        m.viewer.send(message.bytes, true);
      }
      return;
    }
    if (!message.scan.key_frame && !message.scan.delta_frame) return;
    // Before any parameter sets no viewer can decode a picture: it goes to none of them.
    if (!param_sets_) return;
    // Counted once per picture, even with no viewers.
    ++pictures_;
    // With 3 MiB queued a member misses a delta but still gets a key frame; with 7 MiB it misses
    // both.
    for (auto& [id, m] : members_) {
      std::size_t backlog = m.viewer.backlog ? m.viewer.backlog() : 0;
      if (message.scan.key_frame) {
        if (backlog > kKeyBacklog) {
          m.waiting_for_key = true;
          ++skipped_;
          continue;
        }
        m.waiting_for_key = false;
      } else if (m.waiting_for_key || backlog > kDeltaBacklog) {
        // Only a member that has just fallen behind triggers a request, so a long wait does not
        // repeat it with every delta.
        if (!m.waiting_for_key) ask = true;
        m.waiting_for_key = true;
        ++skipped_;
        continue;
      }
      m.viewer.send(message.bytes, true);
    }
  }
  if (ask && want_key_frame_) want_key_frame_();
}

void ScreenRelay::reset() {
  std::lock_guard lock(mutex_);
  param_sets_.reset();
  size_.reset();
  pictures_ = 0;
  // A delta of the new stream is useless to a viewer that lacks the key frame before it.
  for (auto& [id, m] : members_) m.waiting_for_key = true;
}

std::size_t ScreenRelay::viewer_count() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

bool ScreenRelay::viewer_waits_for_key_frame() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, m] : members_) {
    if (m.waiting_for_key) return true;
  }
  return false;
}

std::optional<PictureSize> ScreenRelay::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::uint64_t ScreenRelay::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

std::uint64_t ScreenRelay::skipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

}  // namespace halcyra::features
