/*
 * Keeps the webcam state of a single phone behind one mutex: whether it was asked to stream,
 * whether pictures arrive, when the last one was written, and the last error. A start marks the
 * phone as requested, the first picture turns that into streaming, and a stop, a failed output
 * check, a reported end or a disconnect clears both. Pausing is never stored but worked out from
 * the clock at each question. Answers are built from this state under the lock, while packets are
 * sent with it released.
 */
#include "webcam_model.h"

namespace halcyra::features {

WebcamModel::WebcamModel(PhonePort& port) : port_(port) {}

void WebcamModel::set_output_check(OutputCheck check) {
  std::lock_guard lock(mutex_);
  output_check_ = std::move(check);
}

void WebcamModel::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

bool WebcamModel::expects_stream(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return requested_ && device_id == device_id_;
}

// Counts only while a request is open, so a picture still in the pipeline after a stop or an end
// cannot turn the state live again. Each accepted picture also restarts the pause countdown.
void WebcamModel::picture_written(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  if (!requested_ || device_id != device_id_) return;
  streaming_ = true;
  last_picture_ = clock_();
}

// The caller holds mutex_. The streaming_ test comes first because last_picture_ means nothing
// until this stream has written a picture. With a last picture at 0 ms, 1999 ms is still live and
// 2000 ms is paused.
bool WebcamModel::paused_locked() const {
  return streaming_ && clock_() - last_picture_ >= kPauseAfter;
}

void WebcamModel::stream_ended(const std::string& device_id, const std::string& error) {
  std::lock_guard lock(mutex_);
  // An end that comes after a stop is dropped, so it cannot put an error over the one stop()
  // cleared.
  if (device_id != device_id_ || !requested_) return;
  requested_ = false;
  streaming_ = false;
  error_ = error;
}

// The caller must hold mutex_, which is not recursive. Unset texts become JSON null rather than
// "", and device_id_ outlives the stream, so an ended stream still names its phone.
nlohmann::json WebcamModel::state_json_locked() const {
  nlohmann::json j{{"streaming", streaming_}, {"paused", paused_locked()}};
  if (device_id_.empty()) {
    j["device_id"] = nullptr;
    j["device_name"] = nullptr;
  } else {
    j["device_id"] = device_id_;
    auto phone = port_.phone(device_id_);
    j["device_name"] = phone ? nlohmann::json(phone_label(*phone)) : nlohmann::json(nullptr);
  }
  j["resolution"] = resolution_.empty() ? nlohmann::json(nullptr) : nlohmann::json(resolution_);
  j["error"] = error_.empty() ? nlohmann::json(nullptr) : nlohmann::json(error_);
  return j;
}

void WebcamModel::on_packet(const std::string& device_id, const std::string& type,
                            const nlohmann::json& body) {
  if (type != kStatePacket || !body.is_object()) return;
  std::lock_guard lock(mutex_);
  if (device_id != device_id_) return;  // only the phone we asked reports here
  PacketFields fields(body);
  // The phone ends its stream or reports a problem; that it streams, or pauses, is known from
  // the pictures alone.
  if (fields.has("streaming") && !fields.boolean_or("streaming", false)) {
    // Only an explicit false ends the stream; a packet without the field leaves both flags alone.
    requested_ = false;
    streaming_ = false;
  }
  if (fields.has("error")) error_ = fields.text_or("error");
}

void WebcamModel::on_disconnected(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  if (device_id != device_id_ || !requested_) return;
  requested_ = false;
  streaming_ = false;
  error_ = "The phone disconnected.";
}

Answer WebcamModel::state() const {
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

// The resolution is checked before the phone, and the phone before the virtual camera. Asking the
// phone already in use again is allowed: it sends a new request, and the state waits for a fresh
// picture.
Answer WebcamModel::start(const std::string& device_id, const nlohmann::json& body) {
  Answer error;
  auto resolution = string_field(body, "resolution", error);
  if (!resolution) return error;
  int width = 0, height = 0;
  if (*resolution == "720p") {
    width = 1280;
    height = 720;
  } else if (*resolution == "1080p") {
    width = 1920;
    height = 1080;
  } else {
    return core::bad_input("Field 'resolution' must be \"720p\" or \"1080p\".");
  }
  auto phone = usable_phone(port_, device_id, kRequestPacket, "streaming its camera");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  OutputCheck check;
  {
    std::lock_guard lock(mutex_);
    if (requested_ && device_id_ != device_id) {
      auto other = port_.phone(device_id_);
      return core::conflict("The webcam is already streaming from " +
                            (other ? phone_label(*other) : device_id_) + ".");
    }
    // Copied so that the check runs without the lock; one that asks the model for its state would
    // otherwise deadlock.
    check = output_check_;
  }
  std::optional<std::string> problem =
      check ? check() : std::optional<std::string>("No virtual camera output is set up.");
  if (problem) {
    // Nothing could take the pictures: say so rather than start a stream that goes nowhere.
    std::lock_guard lock(mutex_);
    requested_ = streaming_ = false;
    device_id_ = device_id;
    resolution_ = *resolution;
    error_ = *problem;
    // Still an ok answer: the reason travels in its "error" field, and no packet has been sent.
    return Answer::ok(state_json_locked());
  }
  if (!port_.send_packet(device_id, kRequestPacket,
                         {{"start", true}, {"width", width}, {"height", height}}))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");
  std::lock_guard lock(mutex_);
  requested_ = true;
  streaming_ = false;
  device_id_ = device_id;
  resolution_ = *resolution;
  error_.clear();
  return Answer::ok(state_json_locked());
}

Answer WebcamModel::flip() {
  std::string device;
  {
    std::lock_guard lock(mutex_);
    if (!streaming_) return core::conflict("The webcam is not streaming.");
    if (paused_locked()) return core::conflict("The webcam stream is paused.");
    // The phone id is copied out under the lock, since the lookup and the packet below run without
    // it.
    device = device_id_;
  }
  auto phone = usable_phone(port_, device, kRequestPacket, "streaming its camera");
  if (auto* a = std::get_if<Answer>(&phone)) return *a;
  if (!port_.send_packet(device, kRequestPacket, {{"flip", true}}))
    return core::conflict(phone_label(std::get<PhoneInfo>(phone)) + " is not connected.");
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

Answer WebcamModel::stop() {
  std::string device;
  {
    std::lock_guard lock(mutex_);
    // Left empty when no request is open, so a repeated stop sends no packet but still clears the
    // error.
    if (requested_) device = device_id_;
    requested_ = false;
    streaming_ = false;
    error_.clear();
  }
  if (!device.empty()) {
    auto phone = port_.phone(device);
    if (phone && phone->connected && phone->accepts(kRequestPacket))
      port_.send_packet(device, kRequestPacket, {{"stop", true}});
  }
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

}  // namespace halcyra::features
