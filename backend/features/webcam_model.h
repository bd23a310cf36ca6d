// The phone as the PC's webcam: which phone streams, at what resolution, live or paused.
// Streaming means decoded pictures are really being written to the virtual camera: a start
// only asks the phone, and the state turns live with the first picture written. Paused is read
// off the pictures too: the stream is open but none has been written for kPauseAfter (the
// phone stopped sending, whatever it says); the next picture makes it live again.
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "phone_port.h"

namespace halcyra::features {

class WebcamModel {
 public:
  static constexpr const char* kStatePacket = "kdeconnect.halcyra.webcam";
  static constexpr const char* kRequestPacket = "kdeconnect.halcyra.webcam.request";

  // A camera sends many pictures a second: this long without one is a pause, not a hiccup.
  static constexpr std::chrono::milliseconds kPauseAfter{2000};

  // Why no virtual camera can take pictures, or nothing when one can.
  using OutputCheck = std::function<std::optional<std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit WebcamModel(PhonePort& port);
  void set_output_check(OutputCheck check);
  void set_clock(Clock clock);

  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body);
  void on_disconnected(const std::string& device_id);
  // The phone's camera stream: whether it is the one asked for, a picture written, its end.
  bool expects_stream(const std::string& device_id) const;
  void picture_written(const std::string& device_id);
  void stream_ended(const std::string& device_id, const std::string& error);

  Answer state() const;
  Answer start(const std::string& device_id, const nlohmann::json& body);
  Answer flip();
  Answer stop();

 private:
  nlohmann::json state_json_locked() const;
  bool paused_locked() const;

  PhonePort& port_;
  mutable std::mutex mutex_;
  OutputCheck output_check_;
  bool requested_ = false;  // the phone was asked to stream and has not stopped
  bool streaming_ = false;  // pictures are being written
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point last_picture_{};
  std::string device_id_;
  std::string resolution_;
  std::string error_;
};

}  // namespace halcyra::features
