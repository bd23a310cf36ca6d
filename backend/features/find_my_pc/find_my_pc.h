// "Find my PC": a phone's user asks where this PC is (kdeconnect.findmyphone.request, an empty
// body; the same packet the PC sends to ring a phone) and the PC rings. The ringing shows on the
// page and the desktop (the events below) and plays a ring tone through the sound server until
// the user stops it, its minute is up, or the phone that asked goes away.
//
// Whatever a phone sends, there is at most one ringing at a time, hence one sound and one pair
// of events: a request while ringing only restarts the minute. The ringing stays the first
// phone's, so that what the page and the desktop say of who asked stays true; another phone's
// request restarts the minute too.
//
// Used on the io thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "answer.h"
#include "core/events.h"
#include "feature_support.h"

namespace halcyra::features {

class FindMyPc {
 public:
  static constexpr const char* kRequestPacket = "kdeconnect.findmyphone.request";

  // The ring tone. `start` says why it cannot play; `playing` is whether it still does (a
  // sound server that went away ends it).
  struct Sound {
    std::function<core::Status()> start;
    std::function<void()> stop;
    std::function<bool()> playing;
  };

  FindMyPc(Sound sound, core::EventSink& events) : sound_(std::move(sound)), events_(events) {}
  ~FindMyPc();
  FindMyPc(const FindMyPc&) = delete;
  FindMyPc& operator=(const FindMyPc&) = delete;

  // A phone's request. Returns the ringing's generation: the ringing ends when expire() is
  // called with it, unless a later request restarted the minute (a new generation).
  std::uint64_t on_request(const std::string& device_id, const std::string& device_name,
                           Clock::time_point now);
  // The minute of `generation` is up.
  void expire(std::uint64_t generation);
  // The phone's link or pairing went away: a ringing it started ends (`reason` says which).
  void forget(const std::string& device_id, const std::string& reason);
  // POST /find-my-pc/stop: ends the ringing, if any; answers the state it leaves.
  Answer stop();
  // GET /find-my-pc: {ringing, device_id, device_name, started_at (ms since the epoch), sound
  // (the ring tone plays), sound_problem (why it does not, when it could not start)}; the
  // device and times are null while idle.
  Answer state() const;

 private:
  void end(const std::string& reason);

  Sound sound_;
  core::EventSink& events_;
  bool ringing_ = false;
  std::string device_id_, device_name_;
  std::int64_t started_at_ms_ = 0;
  std::string sound_problem_;  // set when the tone could not start
  std::uint64_t generation_ = 0;
};

}  // namespace halcyra::features
