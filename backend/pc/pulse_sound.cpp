/*
 * Follows the default sink of a PulseAudio server, changes its volume and mute, and plays a ring
 * tone. Library callbacks run on the mainloop's thread and store the server's figures under
 * mutex_, so sound() answers from memory. The setters send a request under the mainloop lock and
 * wait for its result. Callbacks hold the mainloop lock when they take mutex_, so code needing
 * both must take them in that order. The tone has its own stream and thread, governed by
 * ring_mutex_ and two atomic flags.
 */
#include "pulse_sound.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "common/beside_self.h"

namespace halcyra::pc {

namespace {

constexpr auto kFirstAnswerWait = std::chrono::seconds(3);

void context_state_cb(pa_context*, void* self) {
  static_cast<PulseSound*>(self)->on_context_state();
}

// The event's kind and index are ignored: a full re-read also picks up a change of default sink.
void subscribe_cb(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
  static_cast<PulseSound*>(self)->refresh_locked();
}

void sink_cb(pa_context*, const pa_sink_info* info, int eol, void* self) {
  // The library ends the reply with an extra call that has eol set and no sink; the figures just
  // stored must survive it.
  if (eol != 0 || !info) return;
  // The channel average, with PA_VOLUME_NORM as 1.0: channels at 40% and 60% give 0.5. An
  // amplified sink exceeds 1.0 here and is clamped in on_sink.
  double volume = static_cast<double>(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM;
  static_cast<PulseSound*>(self)->on_sink(info->name, volume, info->mute != 0,
                                          info->volume.channels);
}

void server_cb(pa_context* c, const pa_server_info* info, void* self) {
  if (!info || !info->default_sink_name) {
    static_cast<PulseSound*>(self)->on_no_default_sink();
    return;
  }
  // Second step of the read: only the sink's name is known so far. Dropping the operation's
  // reference does not cancel the request.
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
  // Wakes the setter waiting on this loop, whose stack holds the Outcome.
  pa_threaded_mainloop_signal(o->loop, 0);
}

constexpr std::uint32_t kRingRate = 44100;

// One period of the ring tone: two short chimes of two notes each, fading out, then a pause.
std::vector<std::int16_t> ring_period() {
  constexpr double kChime = 0.4, kGap = 0.1, kPeriod = 1.5;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(kPeriod * kRingRate), 0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double t = static_cast<double>(i) / kRingRate;
    // Maps both chimes onto the same 0 to 0.4 s: t = 0.6 gives 0.1 in the second chime, while t =
    // 0.45 gives -0.05, the gap. From t = 0.9 on, samples keep their initial zero as the pause.
    double in_chime = t < kChime ? t : t - (kChime + kGap);
    if (in_chime < 0 || in_chime >= kChime) continue;
    double fade = std::exp(-6.0 * in_chime);
    double wave = 0.6 * std::sin(2 * std::numbers::pi * 880 * in_chime) +
                  0.4 * std::sin(2 * std::numbers::pi * 1320 * in_chime);
    // The two weights add up to 1, so the peak stays below 0.35 * 32767, about 11468, and the cast
    // cannot overflow.
    samples[i] = static_cast<std::int16_t>(std::lround(0.35 * 32767 * fade * wave));
  }
  return samples;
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
  // NOAUTOSPAWN keeps the library from launching a server. After a failure here the loop still
  // starts, but settled_ ends the wait below on its first pass.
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
      // Giving up is not final: a later on_sink clears this reason and fills in the sound.
      if (std::chrono::steady_clock::now() >= deadline) {
        why_ = "the sound server did not answer";
        settled_ = true;
        break;
      }
    }
    // The lock is released for the sleep because the callbacks that set settled_ need it.
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pa_threaded_mainloop_lock(loop_);
  }
  pa_threaded_mainloop_unlock(loop_);
}

PulseSound::~PulseSound() {
  // The ring thread uses this object's members, so it is joined before anything is torn down.
  stop_ring();
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    // Disconnecting moves the context to TERMINATED, which would otherwise call back into an
    // object being destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  // Stopping waits for the loop's thread, which may need the mainloop lock to finish, so the lock
  // must be free by now.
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
      // The subscription reports only later changes, so the current figures are asked for here.
      refresh_locked();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      std::lock_guard lock(mutex_);
      // Must be read before the reset, which would make a lost server look like one never reached.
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

// The mainloop lock must be held, as it is inside library callbacks. Returns before the answer,
// which arrives through server_cb and then sink_cb.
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

// Also protects the setters from a null loop_: sound_ is filled only from a callback, so a value
// means the loop and context were created.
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
    // Gives each channel the same level: 0.5 becomes 32768, half of PA_VOLUME_NORM.
    pa_cvolume_set(&cv, channels_, static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
  }
  Outcome o{loop_};
  pa_operation* op =
      pa_context_set_sink_volume_by_name(context_, sink.c_str(), &cv, success_cb, &o);
  // The wait releases the mainloop lock while it sleeps, which lets success_cb run. A null op
  // skips the loop and leaves ok false, reported as a conflict.
  while (op && !o.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
    pa_threaded_mainloop_wait(loop_);
  if (op) pa_operation_unref(op);
  pa_threaded_mainloop_unlock(loop_);
  if (!o.ok) return core::conflict("The sound server did not take the volume.");
  std::lock_guard lock(mutex_);
  // Stored at once, so that a read right after this call need not wait for the server's change
  // event. sound_ may have been reset in the meantime.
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

core::Status PulseSound::start_ring() {
  std::lock_guard ring_lock(ring_mutex_);
  if (ring_playing_) return core::Done{};
  // A failed write ends the thread but leaves it joinable, and assigning over a joinable
  // std::thread terminates the process.
  if (ring_thread_.joinable()) ring_thread_.join();  // it ended on its own
  // The server our context reached, by name: the simple API would otherwise look for one
  // itself, and might start one.
  std::string server;
  pa_threaded_mainloop_lock(loop_);
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
    if (const char* name = pa_context_get_server(context_)) server = name;
  pa_threaded_mainloop_unlock(loop_);
  if (server.empty()) {
    std::lock_guard lock(mutex_);
    return core::unavailable(
        "The ring tone cannot play: " +
        (why_.empty() ? std::string("the sound server is not reached") : why_) + ".");
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRingRate, 1};
  // A short buffer, so that stopping silences the tone at once.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 100 ms of 16-bit mono at 44100 Hz is 8820 bytes. The fields set to -1 leave the choice to the
  // server.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(server.c_str(), "Halcyra", PA_STREAM_PLAYBACK, nullptr,
                                    "Find my PC", &spec, nullptr, &attr, &error);
  if (!stream)
    return core::unavailable(std::string("The ring tone cannot play: ") + pa_strerror(error) + ".");
  ring_stop_ = false;
  // Set before the thread starts: a thread failing at once clears it, and a later store here would
  // mark a dead tone as playing.
  ring_playing_ = true;
  ring_thread_ = std::thread([this, stream] {
    const auto tone = ring_period();
    const std::size_t chunk = kRingRate / 50;  // 20 ms: the stop flag is seen between chunks
    std::size_t at = 0;
    int e = 0;
    while (!ring_stop_) {
      // Cut at the end of the period, after which the position wraps to 0; 66150 samples make 75
      // chunks of 882.
      std::size_t n = std::min(chunk, tone.size() - at);
      if (pa_simple_write(stream, tone.data() + at, n * sizeof(std::int16_t), &e) < 0) break;
      at = (at + n) % tone.size();
    }
    if (ring_stop_) pa_simple_flush(stream, &e);  // what is buffered is not heard
    pa_simple_free(stream);
    ring_playing_ = false;
  });
  return core::Done{};
}

void PulseSound::stop_ring() {
  std::lock_guard ring_lock(ring_mutex_);
  ring_stop_ = true;
  // Joining with ring_mutex_ held cannot deadlock, because the ring thread never takes it.
  if (ring_thread_.joinable()) ring_thread_.join();
  ring_playing_ = false;
}

bool PulseSound::ring_playing() const { return ring_playing_; }

}  // namespace halcyra::pc

// An unreachable server still yields an object, whose sound() gives the reason.
HALCYRA_MODULE_EXPORT halcyra::pc::SoundOutput* halcyra_pulse_sound_open(int abi) {
  if (abi != halcyra::pc::kPlaybackModuleAbi) return nullptr;
  return new halcyra::pc::PulseSound();
}
