/*
 * Hands each playback call to one of two module objects, one for media players and one for sound.
 * The constructor tries to open both, independently and only once; where that fails, the pointer
 * stays null and the reason is kept. Later calls test the pointer first and answer with that
 * reason, or do nothing where there is no result to give.
 */
#include "pc/desktop_playback.h"

#include "common/beside_self.h"
#include "common/session_bus.h"
#include "pc/sound_server.h"

namespace halcyra::pc {

namespace {

constexpr const char* kMprisModule = "halcyra-mpris-dbus.so";
constexpr const char* kPulseModule = "halcyra-sound-pulse.so";

}  // namespace

DesktopPlayback::DesktopPlayback() {
  if (auto address = session_bus_address(players_why_)) {
    if (auto open = load_module_entry<HalcyraMprisPlayersOpen>(
            kMprisModule, "media players", "halcyra_mpris_players_open", players_why_)) {
      // The module compares this number with its own and returns null when they differ, hence the
      // message about another build.
      players_.reset(open(kPlaybackModuleAbi, address->c_str()));
      if (!players_) players_why_ = module_from_another_build("media players", kMprisModule);
    }
  }
  // Empty means there is a server to try; the same string then takes the reason if loading fails.
  sound_why_ = why_no_sound_server(sound_server_places());
  if (sound_why_.empty()) {
    if (auto open = load_module_entry<HalcyraPulseSoundOpen>(
            kPulseModule, "sound output", "halcyra_pulse_sound_open", sound_why_)) {
      sound_.reset(open(kPlaybackModuleAbi));
      if (!sound_) sound_why_ = module_from_another_build("sound output", kPulseModule);
    }
  }
}

DesktopPlayback::~DesktopPlayback() = default;

core::Status DesktopPlayback::players_unavailable() const {
  // The reason lands inside a sentence, so it is kept as a fragment without a full stop.
  return core::unavailable("The PC's media players cannot be reached: " + players_why_ + ".");
}

core::Status DesktopPlayback::sound_unavailable() const {
  return core::unavailable("The PC's sound output cannot be reached: " + sound_why_ + ".");
}

std::optional<std::vector<features::PcPlayer>> DesktopPlayback::players(std::string& why) const {
  if (!players_) {
    why = players_why_;
    return std::nullopt;
  }
  return players_->players(why);
}

core::Status DesktopPlayback::player_command(const std::string& id, const std::string& command) {
  return players_ ? players_->command(id, command) : players_unavailable();
}

core::Status DesktopPlayback::set_player_volume(const std::string& id, double volume) {
  return players_ ? players_->set_volume(id, volume) : players_unavailable();
}

std::optional<features::PcSound> DesktopPlayback::sound(std::string& why) const {
  if (!sound_) {
    why = sound_why_;
    return std::nullopt;
  }
  return sound_->sound(why);
}

core::Status DesktopPlayback::set_volume(double volume) {
  return sound_ ? sound_->set_volume(volume) : sound_unavailable();
}

core::Status DesktopPlayback::set_muted(bool muted) {
  return sound_ ? sound_->set_muted(muted) : sound_unavailable();
}

core::Status DesktopPlayback::start_ring() {
  return sound_ ? sound_->start_ring() : sound_unavailable();
}

void DesktopPlayback::stop_ring() {
  if (sound_) sound_->stop_ring();
}

bool DesktopPlayback::ring_playing() const { return sound_ && sound_->ring_playing(); }

void DesktopPlayback::on_players_changed(std::function<void()> listener) {
  // Without the module the listener is dropped: players_ is never opened later, so there would be
  // no change to report.
  if (players_) players_->on_change(std::move(listener));
}

}  // namespace halcyra::pc
