// Screen mirroring: which phone shares its screen through which source, the H.264 stream
// relayed to the viewers, and the viewers' touches and keys sent back to the source.
//
// A source (screen_source.h) is begun for a device and then feeds the stream's bytes in any
// pieces; the model cuts them into messages (h264_stream.h) and hands them to the relay
// (screen_relay.h). The share counts as streaming only once pictures have arrived, and stops
// counting the moment the source ends.
//
// Thread safety: every member may be called from any thread. Sources are called without the
// model's lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "h264_stream.h"
#include "phone_port.h"
#include "screen_relay.h"
#include "screen_source.h"

namespace halcyra::features {

class ScreenModel {
 public:
  // The Halcyra extension: state and stream announcements from the phone, requests and input
  // to it.
  static constexpr const char* kStatePacket = "kdeconnect.halcyra.screen";
  static constexpr const char* kRequestPacket = "kdeconnect.halcyra.screen.request";
  static constexpr const char* kInputPacket = "kdeconnect.halcyra.screen.input";

  explicit ScreenModel(PhonePort& port);

  // A source starts for a device, replacing (and stopping) an earlier one. Returns the session
  // the source names when it feeds bytes or ends.
  std::uint64_t begin(std::shared_ptr<ScreenSource> source, const std::string& device_id,
                      const std::string& device_name);
  // Bytes of the session's H.264 Annex B stream, in pieces of any size.
  void feed(std::uint64_t session, std::string_view bytes);
  // The session's input went quiet: what is under way is taken as complete.
  void flush(std::uint64_t session);
  // The session's source starts its stream afresh: a unit cut off on the way is dropped.
  void restart(std::uint64_t session);
  // The session's stream ended; a non-empty error says why, for the page.
  void ended(std::uint64_t session, const std::string& error);
  // The session still running, or 0.
  std::uint64_t session() const;

  // State packets of the extension (the phone ended its share, or reports an error).
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body);
  void on_disconnected(const std::string& device_id);

  Answer state() const;
  Answer stop();

  // Viewers of /screen/ws-stream.
  std::uint64_t subscribe(ScreenRelay::Viewer viewer);
  void unsubscribe(std::uint64_t id);
  std::size_t viewer_count() const;
  const ScreenRelay& relay() const { return relay_; }

  // One text frame from /screen/control; false when it was not a valid input message or there
  // is no source to take it.
  bool control_message(const std::string& text);

 private:
  nlohmann::json state_json_locked() const;
  std::shared_ptr<ScreenSource> end_locked(const std::string& error);
  void honour_key_request();

  PhonePort& port_;
  ScreenRelay relay_;
  std::atomic<bool> key_wanted_{false};
  mutable std::mutex mutex_;
  std::uint64_t session_ = 0;  // 0: no source
  std::uint64_t next_session_ = 1;
  std::shared_ptr<ScreenSource> source_;
  std::unique_ptr<AnnexBSplitter> splitter_;
  std::string device_id_;
  std::string device_name_;
  std::string error_;
  // A phone's share whose stream closed before the phone said it ended: whatever comes next
  // from that phone (its end packet, or its link dropping) tells a clean end from a broken one.
  struct QuietEnd {
    std::string device_id;
    std::string device_name;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<QuietEnd> quiet_end_;
};

}  // namespace halcyra::features
