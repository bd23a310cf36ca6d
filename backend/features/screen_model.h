// Screen mirroring: the state a phone reports, the H.264 stream relayed to viewers, and the
// viewers' touches and keys sent back to the phone.
// Thread safety: every member may be called from any thread. Sinks are called without the
// model's lock held and must not block (they queue onto their socket).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "phone_port.h"

namespace halcyra::features {

struct H264Scan {
  bool key_frame = false;
  bool delta_frame = false;
  bool param_sets = false;
};
H264Scan scan_h264(const std::string& annex_b);

class ScreenModel {
 public:
  static constexpr const char* kStatePacket = "kdeconnect.halcyra.screen";
  static constexpr const char* kRequestPacket = "kdeconnect.halcyra.screen.request";
  static constexpr const char* kInputPacket = "kdeconnect.halcyra.screen.input";
  static constexpr const char* kKeyPacket = "kdeconnect.mousepad.request";
  // One H.264 message from the phone, base64 in `data`.
  static constexpr const char* kFramePacket = "kdeconnect.halcyra.screen.frame";
  // What a late viewer is given to start decoding: parameter sets plus the pictures since the
  // last key frame, up to this size.
  static constexpr std::size_t kCacheLimit = 8u << 20;
  static constexpr std::size_t kFrameLimit = 4u << 20;

  using Sink = std::function<void(std::shared_ptr<const std::string> data, bool binary)>;

  explicit ScreenModel(PhonePort& port);

  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body);
  // One H.264 Annex B message from the sharing phone.
  void on_frame(const std::string& device_id, std::string annex_b);
  void on_disconnected(const std::string& device_id);

  Answer state() const;
  Answer stop();

  // Viewers of /screen/ws-stream; the id is for unsubscribe.
  std::uint64_t subscribe(Sink sink);
  void unsubscribe(std::uint64_t id);
  std::size_t viewer_count() const;
  // One text frame from /screen/control; false when it was not a valid input message.
  bool control_message(const std::string& text);

 private:
  nlohmann::json state_json_locked() const;
  std::vector<Sink> sinks_locked() const;
  std::shared_ptr<const std::string> meta_locked() const;
  void reset_stream_locked();

  PhonePort& port_;
  mutable std::mutex mutex_;
  bool streaming_ = false;
  std::string device_id_;
  std::string error_;
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<const std::string> param_sets_;
  std::vector<std::shared_ptr<const std::string>> since_key_;
  std::size_t since_key_bytes_ = 0;
  std::map<std::uint64_t, Sink> sinks_;
  std::uint64_t next_sink_ = 1;
};

}  // namespace halcyra::features
