// The PC's sound output through PulseAudio's client library (PipeWire's pulse server speaks it
// too), in the module halcyra-sound-pulse.so: the default output's volume and mute, followed as
// the server reports changes, and the ring tone of "find my PC". Nothing is ever started: without
// a running sound server the output is unavailable, with the reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pc/playback_modules.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace halcyra::pc {

class PulseSound : public SoundOutput {
 public:
  PulseSound();
  ~PulseSound() override;
  PulseSound(const PulseSound&) = delete;
  PulseSound& operator=(const PulseSound&) = delete;

  std::optional<features::PcSound> sound(std::string& why) const override;
  core::Status set_volume(double volume) override;
  core::Status set_muted(bool muted) override;
  core::Status start_ring() override;
  void stop_ring() override;
  bool ring_playing() const override;

  // What the library calls back; public for its C callbacks only.
  void refresh_locked();
  void on_sink(const std::string& name, double volume, bool muted, std::uint8_t channels);
  void on_context_state();
  void on_no_default_sink();
  pa_threaded_mainloop* loop() const { return loop_; }

 private:
  core::Status ready_or_why() const;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;

  mutable std::mutex mutex_;
  std::optional<features::PcSound> sound_;
  std::string sink_;
  std::uint8_t channels_ = 2;
  std::string why_;
  bool settled_ = false;  // the first answer (or failure) is in

  // The ring tone: a stream of its own through the simple API, on its own thread.
  std::mutex ring_mutex_;  // start and stop
  std::thread ring_thread_;
  std::atomic<bool> ring_stop_{false};
  std::atomic<bool> ring_playing_{false};
};

}  // namespace halcyra::pc
