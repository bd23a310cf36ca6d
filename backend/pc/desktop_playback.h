// The PC's playback on a Linux desktop: players over MPRIS, the volume through the sound server.
// Each is reached through its own module (playback_modules.h), loaded only when there is a
// session bus or a sound server to reach; without one, or without its module, that half says
// why it is unavailable and nothing else changes.
#pragma once

#include <memory>
#include <string>

#include "features/pc_playback.h"
#include "pc/playback_modules.h"

namespace halcyra::pc {

class DesktopPlayback : public features::PcPlayback {
 public:
  DesktopPlayback();
  ~DesktopPlayback() override;

  std::optional<std::vector<features::PcPlayer>> players(std::string& why) const override;
  core::Status player_command(const std::string& id, const std::string& command) override;
  core::Status set_player_volume(const std::string& id, double volume) override;
  std::optional<features::PcSound> sound(std::string& why) const override;
  core::Status set_volume(double volume) override;
  core::Status set_muted(bool muted) override;
  void on_players_changed(std::function<void()> listener) override;

  // The ring tone of "find my PC" (SoundOutput); an error says why it cannot play.
  core::Status start_ring();
  void stop_ring();
  bool ring_playing() const;

 private:
  core::Status players_unavailable() const;
  core::Status sound_unavailable() const;

  std::unique_ptr<PlayersSource> players_;
  std::string players_why_;  // set when players_ is null
  std::unique_ptr<SoundOutput> sound_;
  std::string sound_why_;  // set when sound_ is null
};

}  // namespace halcyra::pc
