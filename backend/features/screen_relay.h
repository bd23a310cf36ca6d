// Hands one H.264 stream to every viewer of /screen/ws-stream. Each message is one shared
// immutable buffer that all viewers' queues point to; nothing is copied per viewer.
//
// Pictures before the stream's first parameter sets are dropped: nobody could decode them.
// A viewer that joins mid-stream gets the picture size and the latest parameter sets, then
// waits for the next key frame (the source is asked for one). A viewer whose queue is behind
// misses delta pictures until the next key frame, so it never holds up the source or the other
// viewers, and its queue stays bounded.
//
// Thread safety: every member may be called from any thread. Viewers' send functions are
// called with the relay's lock held, so they must only queue and never call back into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "h264_stream.h"

namespace halcyra::features {

class ScreenRelay {
 public:
  struct Viewer {
    // Queues one message: binary H.264, or text (the "meta" JSON).
    std::function<void(const std::shared_ptr<const std::string>& data, bool binary)> send;
    // Bytes this viewer has queued and not yet written.
    std::function<std::size_t()> backlog;
  };

  // Past this backlog a viewer misses delta pictures until the next key frame...
  static constexpr std::size_t kDeltaBacklog = 2u << 20;
  // ...and past this one key frames too.
  static constexpr std::size_t kKeyBacklog = 6u << 20;

  // `want_key_frame` asks the current source for a key frame; called without the lock held.
  explicit ScreenRelay(std::function<void()> want_key_frame = {});

  std::uint64_t join(Viewer viewer);
  void leave(std::uint64_t id);
  void publish(const H264Message& message);
  // A new stream begins: its parameter sets and size are not known yet.
  void reset();

  std::size_t viewer_count() const;
  // Whether some viewer waits for a key frame.
  bool viewer_waits_for_key_frame() const;
  std::optional<PictureSize> size() const;
  // Pictures published since the last reset.
  std::uint64_t pictures() const;
  // Messages left out for viewers that were behind, in all.
  std::uint64_t skipped() const;

 private:
  struct Member {
    Viewer viewer;
    bool waiting_for_key = true;
  };
  std::shared_ptr<const std::string> meta_locked() const;

  std::function<void()> want_key_frame_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Member> members_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<const std::string> param_sets_;
  std::optional<PictureSize> size_;
  std::uint64_t pictures_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace halcyra::features
