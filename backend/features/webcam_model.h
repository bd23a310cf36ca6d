// The phone as the PC's webcam: which phone streams, at what resolution, live or paused.
// Thread safety: every member may be called from any thread.
#pragma once

#include <mutex>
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

  explicit WebcamModel(PhonePort& port);

  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body);
  void on_disconnected(const std::string& device_id);

  Answer state() const;
  Answer start(const std::string& device_id, const nlohmann::json& body);
  Answer flip();
  Answer stop();

 private:
  nlohmann::json state_json_locked() const;

  PhonePort& port_;
  mutable std::mutex mutex_;
  bool streaming_ = false;
  bool paused_ = false;
  std::string device_id_;
  std::string resolution_;
  std::string error_;
};

}  // namespace halcyra::features
