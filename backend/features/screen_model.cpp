#include "screen_model.h"

#include <algorithm>
#include <cmath>

#include "common/bounded_json.h"
#include "common/log.h"

namespace halcyra::features {

namespace {

constexpr const char* kDisconnected = "The phone disconnected.";
// How long after a stream closed a dropped link still counts as the reason.
constexpr auto kQuietEndWindow = std::chrono::seconds(5);
// The phone's app asks its user before it shares: an announcement this long after the request
// still answers it.
constexpr auto kAnswerWindow = std::chrono::minutes(5);
// The stream is cut into pieces this large, so a piece of thousands of tiny units is cut off
// soon after the budget is spent.
constexpr std::size_t kFeedPiece = 4096;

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

void ScreenModel::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void ScreenModel::asked(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  asked_device_ = device_id;
  asked_at_ = clock_();
}

bool ScreenModel::spend_locked(double bytes, double units, double messages) {
  static constexpr double kRate[3] = {kBytesPerSecond, kUnitsPerSecond, kMessagesPerSecond};
  static constexpr const char* kWhat[3] = {"more than 16 MiB a second",
                                           "more than 4096 H.264 units a second",
                                           "more than 240 pictures a second"};
  if (!over_budget_.empty()) return false;
  auto now = clock_();
  double seconds = std::max(0.0, std::chrono::duration<double>(now - budget_at_).count());
  budget_at_ = now;
  const double spent[3] = {bytes, units, messages};
  for (int i = 0; i < 3; ++i) {
    budget_[i] = std::min(kRate[i] * kBurst, budget_[i] + kRate[i] * seconds) - spent[i];
    if (budget_[i] < 0) {
      over_budget_ = kWhat[i];
      return false;
    }
  }
  return true;
}

std::shared_ptr<ScreenSource> ScreenModel::end_if_over_budget_locked() {
  if (over_budget_.empty() || session_ == 0) return nullptr;
  log::warning("screen", "ended the screen stream of ", device_id_, ": it sent ", over_budget_);
  return end_locked("The screen stream was ended: it sent " + over_budget_ + ".");
}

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
    // The user's newer choice (or the share asked for, now here) answers any request before.
    asked_device_.clear();
    budget_at_ = clock_();
    for (int i = 0; i < 3; ++i)
      budget_[i] = kBurst * (i == 0   ? kBytesPerSecond
                             : i == 1 ? kUnitsPerSecond
                                      : kMessagesPerSecond);
    over_budget_.clear();
    device_id_ = device_id;
    device_name_ = device_name;
    error_.clear();
    quiet_end_.reset();
    relay_.reset();
    // Called with the lock held, from the splitter.
    splitter_ = std::make_unique<AnnexBSplitter>([this](H264Message m) {
      if (spend_locked(0, 0, 1)) relay_.publish(m);
    });
  }
  if (old) old->stop();
  return session;
}

std::uint64_t ScreenModel::begin_share(std::shared_ptr<ScreenSource> source,
                                       const std::string& device_id,
                                       const std::string& device_name) {
  {
    std::lock_guard lock(mutex_);
    bool asked = asked_device_ == device_id && clock_() - asked_at_ < kAnswerWindow;
    bool own =
        session_ != 0 && device_id_ == device_id && source_ && source_->kind() == "extension";
    if (!asked && !own) return 0;
  }
  // Callers are on one thread: nothing changes the decision in between.
  return begin(std::move(source), device_id, device_name);
}

void ScreenModel::feed(std::uint64_t session, std::string_view bytes) {
  std::shared_ptr<ScreenSource> over;
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || !splitter_) return;
    while (!bytes.empty() && over_budget_.empty()) {
      auto piece = bytes.substr(0, kFeedPiece);
      bytes.remove_prefix(piece.size());
      if (!spend_locked(static_cast<double>(piece.size()), 0, 0)) break;
      std::uint64_t units = splitter_->units();
      splitter_->feed(piece);
      spend_locked(0, static_cast<double>(splitter_->units() - units), 0);
    }
    over = end_if_over_budget_locked();
  }
  if (over) {
    over->stop();
    return;
  }
  honour_key_request();
}

void ScreenModel::flush(std::uint64_t session) {
  std::shared_ptr<ScreenSource> over;
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || !splitter_) return;
    splitter_->flush();
    over = end_if_over_budget_locked();
  }
  if (over) {
    over->stop();
    return;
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
    asked_device_.clear();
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
