#include "screen_model.h"

#include <algorithm>
#include <cmath>

#include "common/bounded_json.h"

namespace halcyra::features {

H264Scan scan_h264(const std::string& b) {
  H264Scan out;
  const std::size_t n = b.size();
  std::size_t p = 0;
  while (p + 3 < n) {
    std::size_t start = 0;
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1)
      start = p + 3;
    else if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1)
      start = p + 4;
    if (start == 0 || start >= n) {
      ++p;
      continue;
    }
    int type = static_cast<unsigned char>(b[start]) & 0x1f;
    if (type == 5) out.key_frame = true;
    if (type == 1) out.delta_frame = true;
    if (type == 7 || type == 8) out.param_sets = true;
    p = start + 1;
  }
  return out;
}

namespace {
// Keys the viewer forwards, as the phone's remote keyboard knows them.
nlohmann::json key_packet(const std::string& key) {
  if (key == "Space") return {{"key", " "}};
  if (key == "Backspace") return {{"specialKey", 1}};
  if (key == "Tab") return {{"specialKey", 2}};
  if (key == "Enter") return {{"specialKey", 12}};
  return {{"key", key}};
}

bool single_character(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  return utf8_prefix(s, 1) == s && valid_utf8(s) == s;
}
}  // namespace

ScreenModel::ScreenModel(PhonePort& port) : port_(port) {}

nlohmann::json ScreenModel::state_json_locked() const {
  nlohmann::json j{{"streaming", streaming_}};
  if (device_id_.empty()) {
    j["device_id"] = nullptr;
    j["device_name"] = nullptr;
  } else {
    j["device_id"] = device_id_;
    auto phone = port_.phone(device_id_);
    j["device_name"] = phone ? nlohmann::json(phone_label(*phone)) : nlohmann::json(nullptr);
  }
  j["error"] = error_.empty() ? nlohmann::json(nullptr) : nlohmann::json(error_);
  return j;
}

std::vector<ScreenModel::Sink> ScreenModel::sinks_locked() const {
  std::vector<Sink> out;
  out.reserve(sinks_.size());
  for (const auto& [id, sink] : sinks_) out.push_back(sink);
  return out;
}

std::shared_ptr<const std::string> ScreenModel::meta_locked() const {
  if (width_ <= 0 || height_ <= 0) return nullptr;
  return std::make_shared<const std::string>(
      nlohmann::json{{"type", "meta"}, {"width", width_}, {"height", height_}}.dump());
}

void ScreenModel::reset_stream_locked() {
  param_sets_.reset();
  since_key_.clear();
  since_key_bytes_ = 0;
}

void ScreenModel::on_packet(const std::string& device_id, const std::string& type,
                            const nlohmann::json& body) {
  if (type != kStatePacket || !body.is_object()) return;
  std::shared_ptr<const std::string> meta;
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mutex_);
    PacketFields fields(body);
    bool streaming = fields.boolean_or("streaming", false);
    // Another phone's "stopped" does not end this phone's share.
    if (!streaming && device_id != device_id_) return;
    if (streaming && device_id != device_id_) reset_stream_locked();
    streaming_ = streaming;
    device_id_ = device_id;
    error_ = fields.text_or("error");
    auto w = fields.integer_or("width", 0);
    auto h = fields.integer_or("height", 0);
    if (w > 0 && h > 0 && w <= 16384 && h <= 16384 && (w != width_ || h != height_)) {
      width_ = static_cast<int>(w);
      height_ = static_cast<int>(h);
      meta = meta_locked();
      sinks = sinks_locked();
    }
    if (!streaming) reset_stream_locked();
  }
  for (auto& s : sinks) s(meta, false);
}

void ScreenModel::on_frame(const std::string& device_id, std::string annex_b) {
  if (annex_b.empty() || annex_b.size() > kFrameLimit) return;
  H264Scan scan = scan_h264(annex_b);
  auto data = std::make_shared<const std::string>(std::move(annex_b));
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mutex_);
    if (!streaming_ || device_id != device_id_) return;
    if (scan.param_sets && !scan.key_frame && !scan.delta_frame) {
      param_sets_ = data;
    } else if (scan.key_frame) {
      since_key_.clear();
      since_key_.push_back(data);
      since_key_bytes_ = data->size();
    } else if (scan.delta_frame && !since_key_.empty()) {
      if (since_key_bytes_ + data->size() > kCacheLimit) {
        since_key_.clear();  // too long since a key frame: late viewers wait for the next one
        since_key_bytes_ = 0;
      } else {
        since_key_.push_back(data);
        since_key_bytes_ += data->size();
      }
    }
    sinks = sinks_locked();
  }
  for (auto& s : sinks) s(data, true);
}

void ScreenModel::on_disconnected(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  if (device_id != device_id_ || !streaming_) return;
  streaming_ = false;
  error_ = "The phone disconnected.";
  reset_stream_locked();
}

Answer ScreenModel::state() const {
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

Answer ScreenModel::stop() {
  std::string device;
  {
    std::lock_guard lock(mutex_);
    if (streaming_) device = device_id_;
    streaming_ = false;
    error_.clear();
    reset_stream_locked();
  }
  if (!device.empty()) {
    auto phone = port_.phone(device);
    if (phone && phone->connected && phone->accepts(kRequestPacket))
      port_.send_packet(device, kRequestPacket, {{"stop", true}});
  }
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

std::uint64_t ScreenModel::subscribe(Sink sink) {
  std::vector<std::shared_ptr<const std::string>> replay;
  std::shared_ptr<const std::string> meta;
  std::string device;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_sink_++;
    sinks_.emplace(id, sink);
    meta = meta_locked();
    if (param_sets_) replay.push_back(param_sets_);
    replay.insert(replay.end(), since_key_.begin(), since_key_.end());
    if (streaming_) device = device_id_;
  }
  if (meta) sink(meta, false);
  for (auto& r : replay) sink(r, true);
  if (!device.empty() && replay.empty()) {
    // Nothing to start from: ask the phone for a fresh key frame.
    auto phone = port_.phone(device);
    if (phone && phone->connected && phone->accepts(kRequestPacket))
      port_.send_packet(device, kRequestPacket, {{"keyframe", true}});
  }
  return id;
}

void ScreenModel::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  sinks_.erase(id);
}

std::size_t ScreenModel::viewer_count() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

bool ScreenModel::control_message(const std::string& text) {
  auto parsed = parse_bounded_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& msg = *parsed;
  std::string type = msg.value("type", std::string{});
  auto pit = msg.find("payload");
  if (pit == msg.end() || !pit->is_object()) return false;
  const nlohmann::json& payload = *pit;

  std::string packet_type;
  nlohmann::json packet;
  if (type == "remote_touch") {
    auto x = payload.find("x");
    auto y = payload.find("y");
    auto action = payload.find("action");
    if (x == payload.end() || y == payload.end() || action == payload.end()) return false;
    if (!x->is_number() || !y->is_number() || !action->is_string()) return false;
    double fx = x->get<double>(), fy = y->get<double>();
    if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
    std::string a = action->get<std::string>();
    if (a != "down" && a != "move" && a != "up") return false;
    packet_type = kInputPacket;
    packet = {{"action", a}, {"x", std::clamp(fx, 0.0, 1.0)}, {"y", std::clamp(fy, 0.0, 1.0)}};
  } else if (type == "remote_key") {
    auto key = payload.find("key");
    if (key == payload.end() || !key->is_string()) return false;
    std::string k = key->get<std::string>();
    if (k != "Space" && k != "Backspace" && k != "Enter" && k != "Tab" && !single_character(k))
      return false;
    packet_type = kKeyPacket;
    packet = key_packet(k);
  } else {
    return false;
  }
  std::string device;
  {
    std::lock_guard lock(mutex_);
    if (!streaming_) return false;
    device = device_id_;
  }
  auto phone = port_.phone(device);
  if (!phone || !phone->connected || !phone->accepts(packet_type)) return false;
  return port_.send_packet(device, packet_type, packet);
}

}  // namespace halcyra::features
