#include "pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <thread>

#include "common/beside_self.h"

namespace halcyra::pc {

namespace {

constexpr auto kFirstAnswerWait = std::chrono::seconds(3);

void context_state_cb(pa_context*, void* self) {
  static_cast<PulseSound*>(self)->on_context_state();
}

void subscribe_cb(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
  static_cast<PulseSound*>(self)->refresh_locked();
}

void sink_cb(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol != 0 || !info) return;
  double volume = static_cast<double>(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM;
  static_cast<PulseSound*>(self)->on_sink(info->name, volume, info->mute != 0,
                                          info->volume.channels);
}

void server_cb(pa_context* c, const pa_server_info* info, void* self) {
  if (!info || !info->default_sink_name) {
    static_cast<PulseSound*>(self)->on_no_default_sink();
    return;
  }
  if (pa_operation* op =
          pa_context_get_sink_info_by_name(c, info->default_sink_name, sink_cb, self))
    pa_operation_unref(op);
}

struct Outcome {
  pa_threaded_mainloop* loop;
  bool done = false;
  bool ok = false;
};

void success_cb(pa_context*, int success, void* data) {
  auto* o = static_cast<Outcome*>(data);
  o->done = true;
  o->ok = success != 0;
  pa_threaded_mainloop_signal(o->loop, 0);
}

}  // namespace

PulseSound::PulseSound() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) {
    why_ = "the sound server's client library could not start";
    settled_ = true;
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Halcyra");
  pa_context_set_state_callback(context_, context_state_cb, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::lock_guard lock(mutex_);
    why_ =
        std::string("there is no sound server (") + pa_strerror(pa_context_errno(context_)) + ")";
    settled_ = true;
  }
  pa_threaded_mainloop_unlock(loop_);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    std::lock_guard lock(mutex_);
    why_ = "the sound server's client library could not start";
    settled_ = true;
    return;
  }
  // Wait for the first figures, so that the first read already has them.
  auto deadline = std::chrono::steady_clock::now() + kFirstAnswerWait;
  pa_threaded_mainloop_lock(loop_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (settled_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        why_ = "the sound server did not answer";
        settled_ = true;
        break;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pa_threaded_mainloop_lock(loop_);
  }
  pa_threaded_mainloop_unlock(loop_);
}

PulseSound::~PulseSound() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseSound::on_context_state() {
  switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY:
      pa_context_set_subscribe_callback(context_, subscribe_cb, this);
      if (pa_operation* op =
              pa_context_subscribe(context_,
                                   static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                       PA_SUBSCRIPTION_MASK_SERVER),
                                   nullptr, nullptr))
        pa_operation_unref(op);
      refresh_locked();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      std::lock_guard lock(mutex_);
      bool was_up = sound_.has_value();
      sound_.reset();
      why_ = was_up ? std::string("the sound server went away")
                    : std::string("there is no sound server (") +
                          pa_strerror(pa_context_errno(context_)) + ")";
      settled_ = true;
      break;
    }
    default:
      break;
  }
}

void PulseSound::refresh_locked() {
  if (pa_operation* op = pa_context_get_server_info(context_, server_cb, this))
    pa_operation_unref(op);
}

void PulseSound::on_sink(const std::string& name, double volume, bool muted,
                         std::uint8_t channels) {
  std::lock_guard lock(mutex_);
  sound_ = features::PcSound{std::clamp(volume, 0.0, 1.0), muted};
  sink_ = name;
  channels_ = channels > 0 ? channels : 2;
  why_.clear();
  settled_ = true;
}

void PulseSound::on_no_default_sink() {
  std::lock_guard lock(mutex_);
  sound_.reset();
  why_ = "the sound server has no output device";
  settled_ = true;
}

std::optional<features::PcSound> PulseSound::sound(std::string& why) const {
  std::lock_guard lock(mutex_);
  if (!sound_) why = why_;
  return sound_;
}

core::Status PulseSound::ready_or_why() const {
  std::lock_guard lock(mutex_);
  if (!sound_) return core::unavailable("The PC's sound output cannot be reached: " + why_ + ".");
  return core::Done{};
}

core::Status PulseSound::set_volume(double volume) {
  if (auto s = ready_or_why(); !s) return s;
  pa_threaded_mainloop_lock(loop_);
  std::string sink;
  pa_cvolume cv;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    pa_cvolume_set(&cv, channels_, static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
  }
  Outcome o{loop_};
  pa_operation* op =
      pa_context_set_sink_volume_by_name(context_, sink.c_str(), &cv, success_cb, &o);
  while (op && !o.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
    pa_threaded_mainloop_wait(loop_);
  if (op) pa_operation_unref(op);
  pa_threaded_mainloop_unlock(loop_);
  if (!o.ok) return core::conflict("The sound server did not take the volume.");
  std::lock_guard lock(mutex_);
  if (sound_) sound_->volume = volume;
  return core::Done{};
}

core::Status PulseSound::set_muted(bool muted) {
  if (auto s = ready_or_why(); !s) return s;
  pa_threaded_mainloop_lock(loop_);
  std::string sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  Outcome o{loop_};
  pa_operation* op =
      pa_context_set_sink_mute_by_name(context_, sink.c_str(), muted ? 1 : 0, success_cb, &o);
  while (op && !o.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
    pa_threaded_mainloop_wait(loop_);
  if (op) pa_operation_unref(op);
  pa_threaded_mainloop_unlock(loop_);
  if (!o.ok) return core::conflict("The sound server did not take the mute.");
  std::lock_guard lock(mutex_);
  if (sound_) sound_->muted = muted;
  return core::Done{};
}

}  // namespace halcyra::pc

HALCYRA_MODULE_EXPORT halcyra::pc::SoundOutput* halcyra_pulse_sound_open(int abi) {
  if (abi != halcyra::pc::kPlaybackModuleAbi) return nullptr;
  return new halcyra::pc::PulseSound();
}
