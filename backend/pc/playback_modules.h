// The PC's players and sound output as the modules that reach them offer them: the players over
// MPRIS in halcyra-mpris-dbus.so (GIO), the sound output in halcyra-sound-pulse.so (PulseAudio's
// client library). DesktopPlayback loads each only when there is a session bus or a sound server
// for it to reach, so a backend without them maps neither library.
//
// The modules are built with the backend and installed beside it; the interfaces are C++ and
// the entry points check kPlaybackModuleAbi, so a module from another build is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/pc_playback.h"

namespace halcyra::pc {

// Raised whenever these interfaces change.
inline constexpr int kPlaybackModuleAbi = 2;

// The PC's media players. Every member may be called from any thread.
class PlayersSource {
 public:
  virtual ~PlayersSource() = default;
  virtual std::optional<std::vector<features::PcPlayer>> players(std::string& why) const = 0;
  virtual core::Status command(const std::string& id, const std::string& command) = 0;
  virtual core::Status set_volume(const std::string& id, double volume) = 0;
  // Set once, before players are read; called on the module's own thread.
  virtual void on_change(std::function<void()> listener) = 0;
};

// The default sound output. Every member may be called from any thread.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  virtual std::optional<features::PcSound> sound(std::string& why) const = 0;
  virtual core::Status set_volume(double volume) = 0;
  virtual core::Status set_muted(bool muted) = 0;
  // A ring tone on the default output, played on a thread of its own until stop_ring(); an
  // error when it cannot play. Starting it while it plays changes nothing.
  virtual core::Status start_ring() = 0;
  // Ends the tone at once (what the server still buffers is dropped).
  virtual void stop_ring() = 0;
  // Whether the tone plays: false once stopped, or when the server went away.
  virtual bool ring_playing() const = 0;
};

}  // namespace halcyra::pc

extern "C" {
// Follows the players on the bus at `bus_address`. Null only when `abi` is not the module's.
using HalcyraMprisPlayersOpen = halcyra::pc::PlayersSource* (*)(int abi, const char* bus_address);
// Connects to the sound server and waits a moment for its first figures. Null only when `abi`
// is not the module's.
using HalcyraPulseSoundOpen = halcyra::pc::SoundOutput* (*)(int abi);
}
