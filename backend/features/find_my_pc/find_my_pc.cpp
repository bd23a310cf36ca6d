/*
 * Keeps at most one ringing at a time: starts the tone, publishes a started and a stopped event,
 * and reports the state as JSON. Every ending, be it a stop, an expiry or a phone going away, runs
 * through end(), which does nothing when idle. Whether the tone started is kept as an empty or
 * filled sound_problem_, and that decides whether sound_.stop is called later.
 */
#include "find_my_pc.h"

#include <utility>

namespace halcyra::features {

FindMyPc::~FindMyPc() {
  // The tone must not outlive the service that started it.
  if (ringing_ && sound_problem_.empty() && sound_.stop) sound_.stop();
}

std::uint64_t FindMyPc::on_request(const std::string& device_id, const std::string& device_name,
                                   Clock::time_point now) {
  // Counted up even while ringing, which is what restarts the minute: after a second request
  // returns 2, expire(1) no longer matches and is ignored.
  ++generation_;
  if (ringing_) return generation_;
  ringing_ = true;
  device_id_ = device_id;
  device_name_ = device_name.empty() ? std::string("A phone") : device_name;
  started_at_ms_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  sound_problem_.clear();
  auto started =
      sound_.start ? sound_.start() : core::Status(core::unavailable("No sound output."));
  if (!started) sound_problem_ = started.error().detail;
  core::FindMyPcStarted event{device_id_, device_name_, sound_problem_.empty(), std::nullopt};
  if (!sound_problem_.empty()) event.sound_problem = sound_problem_;
  events_.publish(std::move(event));
  return generation_;
}

void FindMyPc::end(const std::string& reason) {
  if (!ringing_) return;
  ringing_ = false;
  if (sound_problem_.empty() && sound_.stop) sound_.stop();
  // Published before the fields are cleared, since the event is filled from them.
  events_.publish(core::FindMyPcStopped{device_id_, device_name_, reason});
  device_id_.clear();
  device_name_.clear();
  sound_problem_.clear();
  started_at_ms_ = 0;
}

void FindMyPc::expire(std::uint64_t generation) {
  // After a manual stop the number still matches, but end() then finds nothing ringing and
  // returns.
  if (generation == generation_) end("timeout");
}

void FindMyPc::forget(const std::string& device_id, const std::string& reason) {
  if (ringing_ && device_id == device_id_) end(reason);
}

Answer FindMyPc::stop() {
  end("stopped");
  return state();
}

Answer FindMyPc::state() const {
  if (!ringing_)
    return Answer::ok({{"ringing", false},
                       {"device_id", nullptr},
                       {"device_name", nullptr},
                       {"started_at", nullptr},
                       {"sound", false}});
  bool playing = sound_problem_.empty() && sound_.playing && sound_.playing();
  nlohmann::json body = {{"ringing", true},
                         {"device_id", device_id_},
                         {"device_name", device_name_},
                         {"started_at", started_at_ms_},
                         {"sound", playing}};
  if (!sound_problem_.empty())
    body["sound_problem"] = sound_problem_;
  else if (!playing)
    body["sound_problem"] = "The ring tone stopped: the sound server went away.";
  return Answer::ok(std::move(body));
}

}  // namespace halcyra::features
