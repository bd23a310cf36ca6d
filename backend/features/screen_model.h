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
#include <functional>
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

  // What one stream may cost each second, sustained, and in a burst of kBurst seconds' worth.
  // A phone's screen at 120 pictures a second, a few slices each and a high bit rate, stays well
  // inside; a stream beyond it is ended with a logged reason, so no phone can flood the
  // viewers or hold the backend's one thread.
  static constexpr double kBytesPerSecond = 16u << 20;
  static constexpr double kUnitsPerSecond = 4096;
  static constexpr double kMessagesPerSecond = 240;  // pictures and parameter-set groups
  static constexpr double kBurst = 2;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ScreenModel(PhonePort& port);
  void set_clock(Clock clock);

  // The user asked a phone's app to share its screen: its announcement may take the viewer.
  void asked(const std::string& device_id);
  // A source starts for a device, replacing (and stopping) an earlier one. Returns the session
  // the source names when it feeds bytes or ends.
  std::uint64_t begin(std::shared_ptr<ScreenSource> source, const std::string& device_id,
                      const std::string& device_name);
  // A phone announced a share: begun only when the user asked that phone, or it replaces its
  // own running share; 0 (and nothing changes) otherwise, so a paired phone cannot take over
  // the viewer, or the keys typed into it, unasked.
  std::uint64_t begin_share(std::shared_ptr<ScreenSource> source, const std::string& device_id,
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
  // Spends from the session's budget; false once it is overspent (the reason in over_budget_).
  bool spend_locked(double bytes, double units, double messages);
  // The running source, ended, once its session has overspent; null otherwise.
  std::shared_ptr<ScreenSource> end_if_over_budget_locked();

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
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  // The phone the user asked to share, and when: its announcement is expected for a while.
  std::string asked_device_;
  std::chrono::steady_clock::time_point asked_at_{};
  // The running session's budget left (bytes, units, messages) as of budget_at_.
  double budget_[3] = {0, 0, 0};
  std::chrono::steady_clock::time_point budget_at_{};
  std::string over_budget_;  // why the running session went over its budget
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
