// The PC's players as the phones see them: a phone that controls the PC asks for the player list
// and each player's state, sends commands, and hears about changes.
#include <algorithm>
#include <cmath>

#include "media_model.h"

namespace halcyra::features {

// Without pc_, or when it gives no player list, the result is empty, which the callers treat as
// having no players. Names are given in the order pc_ returns the players, so the suffix a player
// gets depends on its place among its namesakes.
std::vector<std::pair<std::string, PcPlayer>> MediaModel::pc_players_for_phones() const {
  std::vector<std::pair<std::string, PcPlayer>> out;
  std::string why;
  auto players = pc_ ? pc_->players(why) : std::nullopt;
  if (!players) return out;
  for (auto& p : *players) {
    // Phones tell players apart by name: a second "mpv" becomes "mpv (2)".
    std::string name = p.name;
    // Each try starts again from p.name, so a third "mpv" becomes "mpv (3)" and not "mpv (2) (3)".
    // A player really called "mpv (2)" that came earlier is stepped over too.
    for (int n = 2;
         std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == name; }); ++n)
      name = p.name + " (" + std::to_string(n) + ")";
    out.emplace_back(name, std::move(p));
  }
  return out;
}

void MediaModel::on_phone_request(const std::string& device_id, const nlohmann::json& body) {
  auto info = port_.phone(device_id);
  if (!info || !info->connected || !info->accepts(kStatePacket)) return;
  PacketFields fields(body);
  auto players = pc_players_for_phones();
  if (fields.boolean_or("requestPlayerList", false)) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [name, p] : players) names.push_back(name);
    send_to_listener(device_id, "", {{"playerList", names}, {"supportAlbumArtPayload", false}},
                     true);
  }
  std::string name = fields.text_or("player");
  auto it =
      std::find_if(players.begin(), players.end(), [&](const auto& e) { return e.first == name; });
  // An unknown player name ends here, and so does a missing pc_, because the list is then empty.
  // The lines below rely on this when they use pc_ without a check.
  if (it == players.end()) return;
  PcPlayer& p = it->second;
  bool answer =
      fields.boolean_or("requestNowPlaying", false) || fields.boolean_or("requestVolume", false);
  if (auto action = fields.string("action")) {
    static const std::map<std::string, std::string> kActions = {{"Play", "play"},
                                                                {"Pause", "pause"},
                                                                {"Stop", "pause"},
                                                                {"Next", "next"},
                                                                {"Previous", "previous"}};
    // PlayPause is not in kActions because its command depends on the state just read. An action
    // known to neither leaves the command empty, and nothing is sent to the player.
    std::string command = *action == "PlayPause" ? (p.playing ? "pause" : "play") : "";
    if (auto a = kActions.find(*action); a != kActions.end()) command = a->second;
    if (!command.empty() && pc_->player_command(p.id, command).ok()) {
      // p was read before the command ran, so the answer would show the old state without this
      // correction.
      if (command == "play") p.playing = true;
      if (command == "pause") p.playing = false;
      answer = true;
    }
  }
  if (auto volume = fields.integer("setVolume")) {
    // Phones count in percent, the player in fractions: 40 becomes 0.4, and 150 is held to 1.0.
    double v = std::clamp(static_cast<double>(*volume), 0.0, 100.0) / 100.0;
    if (pc_->set_player_volume(p.id, v).ok()) {
      p.volume = v;
      answer = true;
    }
  }
  if (answer) send_to_listener(device_id, name, pc_player_state(name, p), true);
}

nlohmann::json MediaModel::pc_player_state(const std::string& name, const PcPlayer& p) {
  nlohmann::json state{{"player", name},
                       {"isPlaying", p.playing},
                       {"title", p.title},
                       {"artist", p.artist},
                       {"album", p.album},
                       {"nowPlaying", p.artist.empty() ? p.title : p.artist + " - " + p.title},
                       {"length", p.length_ms},
                       {"pos", p.position_ms},
                       {"canPlay", p.can_play},
                       {"canPause", p.can_pause},
                       {"canGoNext", p.can_next},
                       {"canGoPrevious", p.can_previous},
                       {"canSeek", false}};
  // Rounding matters: 0.29 * 100 comes out just below 29, and a plain cast would report 28.
  if (p.volume) state["volume"] = static_cast<int>(std::lround(*p.volume * 100));
  return state;
}

// The first send to a phone also creates its pc_listeners_ entry, which is what makes
// push_pc_players include it later. The last body is remembered per key, "" for the player list
// and the player's name for a state; unless `always` is set, an equal body is not sent again. The
// lock ends before the packet goes out.
void MediaModel::send_to_listener(const std::string& device_id, const std::string& key,
                                  const nlohmann::json& body, bool always) {
  {
    std::lock_guard lock(mutex_);
    auto& heard = pc_listeners_[device_id];
    auto it = heard.find(key);
    if (!always && it != heard.end() && it->second == body) return;
    heard[key] = body;
  }
  port_.send_packet(device_id, kStatePacket, body);
}

void MediaModel::push_pc_players() {
  std::vector<std::string> listeners;
  {
    std::lock_guard lock(mutex_);
    // The ids are copied because send_to_listener takes mutex_ itself and must not be called with
    // it held.
    for (const auto& [id, heard] : pc_listeners_) listeners.push_back(id);
  }
  if (listeners.empty()) return;
  auto players = pc_players_for_phones();
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, p] : players) names.push_back(name);
  for (const auto& id : listeners) {
    auto info = port_.phone(id);
    if (!info || !info->connected || !info->accepts(kStatePacket)) continue;
    send_to_listener(id, "", {{"playerList", names}, {"supportAlbumArtPayload", false}}, false);
    for (const auto& [name, p] : players)
      send_to_listener(id, name, pc_player_state(name, p), false);
  }
}

}  // namespace halcyra::features
