// The PC's playback on a Linux desktop: players over MPRIS, the volume through the sound server.
#pragma once

#include <memory>

#include "features/pc_playback.h"
#include "mpris_players.h"
#include "pulse_sound.h"

namespace halcyra::pc {

class DesktopPlayback : public features::PcPlayback {
 public:
  std::optional<std::vector<features::PcPlayer>> players(std::string& why) const override {
    return players_.players(why);
  }
  core::Status player_command(const std::string& id, const std::string& command) override {
    return players_.command(id, command);
  }
  core::Status set_player_volume(const std::string& id, double volume) override {
    return players_.set_volume(id, volume);
  }
  std::optional<features::PcSound> sound(std::string& why) const override {
    return sound_.sound(why);
  }
  core::Status set_volume(double volume) override { return sound_.set_volume(volume); }
  core::Status set_muted(bool muted) override { return sound_.set_muted(muted); }
  void on_players_changed(std::function<void()> listener) override {
    players_.on_change(std::move(listener));
  }

 private:
  MprisPlayers players_;
  PulseSound sound_;
};

}  // namespace halcyra::pc
