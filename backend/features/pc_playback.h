// The PC's own playback as the media feature sees it: the media players running on this PC
// and the sound output's volume. The desktop implementation (pc/) reads them from the session
// bus and the sound server; when either cannot be reached it says why instead of guessing.
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace halcyra::features {

struct PcPlayer {
  std::string id;    // stable for the player's life (its bus name)
  std::string name;  // what the player calls itself ("VLC media player")
  bool playing = false;
  std::string title, artist, album;
  std::optional<double> volume;  // the player's own volume, 0..1, when it has one
  std::int64_t length_ms = 0, position_ms = 0;
  bool can_play = false, can_pause = false, can_next = false, can_previous = false;
};

struct PcSound {
  double volume = 0;  // the default output, 0..1
  bool muted = false;
};

class PcPlayback {
 public:
  virtual ~PcPlayback() = default;

  // Players, the active one first (playing, else the one that changed last); nullopt with
  // `why` set when players cannot be seen at all.
  virtual std::optional<std::vector<PcPlayer>> players(std::string& why) const = 0;
  // play, pause, next, previous for the player `id`.
  virtual core::Status player_command(const std::string& id, const std::string& command) = 0;
  virtual core::Status set_player_volume(const std::string& id, double volume) = 0;

  virtual std::optional<PcSound> sound(std::string& why) const = 0;
  virtual core::Status set_volume(double volume) = 0;
  virtual core::Status set_muted(bool muted) = 0;

  // Called, from any thread, whenever a player appears, goes or changes. Set once, before use.
  virtual void on_players_changed(std::function<void()> /*listener*/) {}
};

}  // namespace halcyra::features
