#include "screen_model.h"

#include <cmath>

#include "common/bounded_json.h"

namespace halcyra::features {

namespace {

constexpr const char* kDisconnected = "The phone disconnected.";
// How long after a stream closed a dropped link still counts as the reason.
constexpr auto kQuietEndWindow = std::chrono::seconds(5);

bool single_character(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  if (static_cast<unsigned char>(s[0]) < 0x20 || s[0] == 0x7f) return false;
  return utf8_prefix(s, 1) == s && valid_utf8(s) == s;
}

bool known_key(const std::string& k) {
  return k == "Space" || k == "Backspace" || k == "Enter" || k == "Tab" || single_character(k);
}

// A number from 0 to 1.
std::optional<double> fraction(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0.0 || v > 1.0) return std::nullopt;
  return v;
}

}  // namespace

ScreenModel::ScreenModel(PhonePort& port) : port_(port), relay_([this] { key_wanted_ = true; }) {}

nlohmann::json ScreenModel::state_json_locked() const {
  auto text_or_null = [](const std::string& s) {
    return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
  };
  // Streaming means pictures have really arrived from a source that is still running.
  bool streaming = session_ != 0 && relay_.pictures() > 0;
  return {{"streaming", streaming},
          {"device_id", text_or_null(device_id_)},
          {"device_name", text_or_null(device_name_)},
          {"error", text_or_null(error_)}};
}

std::uint64_t ScreenModel::begin(std::shared_ptr<ScreenSource> source, const std::string& device_id,
                                 const std::string& device_name) {
  std::shared_ptr<ScreenSource> old;
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mutex_);
    old = std::move(source_);
    session = session_ = next_session_++;
    source_ = std::move(source);
    device_id_ = device_id;
    device_name_ = device_name;
    error_.clear();
    quiet_end_.reset();
    relay_.reset();
    splitter_ = std::make_unique<AnnexBSplitter>([this](H264Message m) { relay_.publish(m); });
  }
  if (old) old->stop();
  return session;
}

void ScreenModel::feed(std::uint64_t session, std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || !splitter_) return;
    splitter_->feed(bytes);
  }
  honour_key_request();
}

void ScreenModel::flush(std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || !splitter_) return;
    splitter_->flush();
  }
  honour_key_request();
}

void ScreenModel::restart(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (session == session_ && splitter_) splitter_->reset();
}

std::shared_ptr<ScreenSource> ScreenModel::end_locked(const std::string& error) {
  session_ = 0;
  splitter_.reset();
  relay_.reset();
  error_ = error;
  // After a clean end nobody shares; after a failure the page names the phone with the error.
  if (error.empty()) {
    device_id_.clear();
    device_name_.clear();
  }
  return std::move(source_);
}

void ScreenModel::ended(std::uint64_t session, const std::string& error) {
  std::shared_ptr<ScreenSource> source;
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || session == 0) return;
    if (splitter_) splitter_->flush();
    bool phone_stream = error.empty() && source_ && source_->kind() == "extension";
    QuietEnd quiet{device_id_, device_name_, std::chrono::steady_clock::now()};
    source = end_locked(error);
    if (phone_stream) quiet_end_ = std::move(quiet);
  }
  // The source ended by itself: nothing to stop, and it must not be called back.
}

std::uint64_t ScreenModel::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void ScreenModel::honour_key_request() {
  if (!key_wanted_.exchange(false)) return;
  std::shared_ptr<ScreenSource> source;
  {
    std::lock_guard lock(mutex_);
    source = source_;
  }
  if (source) source->request_key_frame();
}

void ScreenModel::on_packet(const std::string& device_id, const std::string& type,
                            const nlohmann::json& body) {
  if (type != kStatePacket || !body.is_object()) return;
  PacketFields fields(body);
  // Announcements that carry a stream are taken by the extension source; here only the end of
  // a share (or its failure) on the phone matters.
  if (fields.boolean_or("streaming", true)) return;
  std::shared_ptr<ScreenSource> source;
  {
    std::lock_guard lock(mutex_);
    if (session_ == 0 && quiet_end_ && quiet_end_->device_id == device_id) {
      // The phone's word on a share whose stream closed first: a clean end, or its reason.
      if (auto why = fields.text_or("error"); !why.empty()) {
        device_id_ = quiet_end_->device_id;
        device_name_ = quiet_end_->device_name;
        error_ = why;
      }
      quiet_end_.reset();
      return;
    }
    if (session_ == 0 || device_id != device_id_ || !source_ || source_->kind() != "extension")
      return;
    source = end_locked(fields.text_or("error"));
  }
  if (source) source->stop();
}

void ScreenModel::on_disconnected(const std::string& device_id) {
  std::shared_ptr<ScreenSource> source;
  {
    std::lock_guard lock(mutex_);
    if (session_ == 0 && quiet_end_ && quiet_end_->device_id == device_id) {
      // Stream and link closed together without the phone's end packet: the phone went away
      // (killed, or off the network) rather than ending its share. Both connections drop at
      // once then, but which of them is seen first is chance.
      if (std::chrono::steady_clock::now() - quiet_end_->at < kQuietEndWindow) {
        device_id_ = quiet_end_->device_id;
        device_name_ = quiet_end_->device_name;
        error_ = kDisconnected;
      }
      quiet_end_.reset();
      return;
    }
    if (session_ == 0 || device_id != device_id_ || !source_ || source_->kind() != "extension")
      return;
    source = end_locked(kDisconnected);
  }
  if (source) source->stop();
}

Answer ScreenModel::state() const {
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

Answer ScreenModel::stop() {
  std::shared_ptr<ScreenSource> source;
  {
    std::lock_guard lock(mutex_);
    if (session_ != 0) source = end_locked({});
    error_.clear();
  }
  if (source) source->stop();
  std::lock_guard lock(mutex_);
  return Answer::ok(state_json_locked());
}

std::uint64_t ScreenModel::subscribe(ScreenRelay::Viewer viewer) {
  std::uint64_t id = relay_.join(std::move(viewer));
  honour_key_request();
  return id;
}

void ScreenModel::unsubscribe(std::uint64_t id) { relay_.leave(id); }

std::size_t ScreenModel::viewer_count() const { return relay_.viewer_count(); }

bool ScreenModel::control_message(const std::string& text) {
  auto parsed = parse_bounded_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& msg = *parsed;
  auto tit = msg.find("type");
  auto pit = msg.find("payload");
  if (tit == msg.end() || !tit->is_string() || pit == msg.end() || !pit->is_object()) return false;
  const std::string type = tit->get<std::string>();
  const nlohmann::json& payload = *pit;

  std::shared_ptr<ScreenSource> source;
  {
    std::lock_guard lock(mutex_);
    source = source_;
  }
  if (type == "remote_touch") {
    auto x = fraction(payload, "x");
    auto y = fraction(payload, "y");
    auto action = payload.find("action");
    if (!x || !y || action == payload.end() || !action->is_string()) return false;
    std::string a = action->get<std::string>();
    if (a != "down" && a != "move" && a != "up") return false;
    return source && source->touch(a, *x, *y);
  }
  if (type == "remote_key") {
    auto key = payload.find("key");
    if (key == payload.end() || !key->is_string()) return false;
    std::string k = key->get<std::string>();
    if (!known_key(k)) return false;
    return source && source->key(k);
  }
  return false;
}

}  // namespace halcyra::features
