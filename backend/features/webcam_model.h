// The phone as the PC's webcam: which phone streams, at what resolution, live or paused.
// Streaming means decoded pictures are really being written to the virtual camera: a start
// only asks the phone, and the state turns live with the first picture written.
// Thread safety: every member may be called from any thread.
#pragma once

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

  // Why no virtual camera can take pictures, or nothing when one can.
  using OutputCheck = std::function<std::optional<std::string>()>;

  explicit WebcamModel(PhonePort& port);
  void set_output_check(OutputCheck check);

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

  PhonePort& port_;
  mutable std::mutex mutex_;
  OutputCheck output_check_;
  bool requested_ = false;  // the phone was asked to stream and has not stopped
  bool streaming_ = false;  // pictures are being written
  bool paused_ = false;
  std::string device_id_;
  std::string resolution_;
  std::string error_;
};

}  // namespace halcyra::features
