#include "media_model.h"

#include <algorithm>
#include <cmath>

namespace halcyra::features {

nlohmann::json MediaState::to_json() const {
  nlohmann::json out{{"is_playing", is_playing},
                     {"muted", muted},
                     {"title", title},
                     {"artist", artist},
                     {"app_name", app_name}};
  if (volume) out["volume"] = *volume;
  return out;
}

namespace {
bool known_command(const std::string& c) {
  return c == "play" || c == "pause" || c == "next" || c == "previous" || c == "volume" ||
         c == "mute";
}

// Reads the body a command needs; nullopt with `error` set when it is wrong.
struct CommandInput {
  double volume = 0;
  bool muted = false;
};
std::optional<CommandInput> command_input(const std::string& command, const nlohmann::json& body,
                                          Answer& error) {
  CommandInput in;
  if (command == "volume") {
    auto v = number_field(body, "volume", error);
    if (!v) return std::nullopt;
    if (*v < 0 || *v > 1) {
      error = core::bad_input("Field 'volume' must be between 0 and 1.");
      return std::nullopt;
    }
    in.volume = *v;
  } else if (command == "mute") {
    auto m = bool_field(body, "muted", error);
    if (!m) return std::nullopt;
    in.muted = *m;
  }
  return in;
}
}  // namespace

MediaModel::MediaModel(PhonePort& port, std::shared_ptr<PcPlayback> pc)
    : port_(port), pc_(std::move(pc)) {}

std::string MediaModel::current_player(const Phone& phone) {
  if (!phone.current.empty() && phone.players.count(phone.current)) return phone.current;
  for (const auto& name : phone.order)
    if (phone.players.count(name)) return name;
  return phone.players.empty() ? std::string{} : phone.players.begin()->first;
}

void MediaModel::on_packet(const std::string& device_id, const std::string& type,
                           const nlohmann::json& body) {
  if (type != "kdeconnect.mpris" || !body.is_object()) return;
  PacketFields fields(body);
  std::vector<std::string> ask;
  {
    std::lock_guard lock(mutex_);
    Phone& phone = phones_[device_id];
    if (const auto* list = fields.array("playerList")) {
      phone.order.clear();
      for (const auto& n : *list)
        if (n.is_string() && n.get_ref<const std::string&>().size() <= kMaxNameBytes &&
            phone.order.size() < kPlayersPerPhone)
          phone.order.push_back(valid_utf8(n.get<std::string>()));
      std::erase_if(phone.players, [&](const auto& p) {
        return std::find(phone.order.begin(), phone.order.end(), p.first) == phone.order.end();
      });
      for (const auto& n : phone.order)
        if (!phone.players.count(n)) ask.push_back(n);
    }
    std::string name = phone_key(body, "player", kMaxNameBytes).value_or("");
    if (!name.empty() && (phone.players.count(name) || phone.players.size() < kPlayersPerPhone)) {
      Player& p = phone.players[name];
      MediaState& s = p.state;
      s.app_name = name;
      if (fields.has("isPlaying")) {
        s.is_playing = fields.boolean_or("isPlaying", false);
        if (s.is_playing) phone.current = name;
      }
      if (fields.has("title")) s.title = phone_text(body, "title", kMaxTextChars);
      if (fields.has("artist")) s.artist = phone_text(body, "artist", kMaxTextChars);
      if (auto v = fields.integer("volume")) {
        s.volume = std::clamp(static_cast<double>(*v), 0.0, 100.0) / 100.0;
        if (*s.volume > 0) {
          s.muted = false;
          p.unmuted_volume = *s.volume;
        }
      }
      if (std::find(phone.order.begin(), phone.order.end(), name) == phone.order.end() &&
          phone.order.size() < kPlayersPerPhone)
        phone.order.push_back(name);
    }
  }
  auto info = port_.phone(device_id);
  if (!info || !info->connected || !info->accepts(kRequestPacket)) return;
  for (const auto& name : ask)
    port_.send_packet(device_id, kRequestPacket,
                      {{"player", name}, {"requestNowPlaying", true}, {"requestVolume", true}});
}

void MediaModel::on_connected(const std::string& device_id) {
  auto info = port_.phone(device_id);
  if (!info || !info->connected || !info->accepts(kRequestPacket)) return;
  port_.send_packet(device_id, kRequestPacket, {{"requestPlayerList", true}});
}

void MediaModel::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  phones_.erase(device_id);
  pc_listeners_.erase(device_id);
}

Answer MediaModel::state() const {
  nlohmann::json remote = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, phone] : phones_) {
      std::string name = current_player(phone);
      if (name.empty()) continue;
      remote[id] = phone.players.at(name).state.to_json();
    }
  }
  nlohmann::json out{{"remote", std::move(remote)}};
  // The PC: its active player and its sound output, each only as far as it can be read.
  std::string players_why = "this build has no access to the PC's players";
  std::string sound_why = "this build has no access to the PC's sound output";
  auto players = pc_ ? pc_->players(players_why) : std::nullopt;
  auto sound = pc_ ? pc_->sound(sound_why) : std::nullopt;
  if (!players && !sound) {
    out["pc_unavailable"] =
        "Media on this PC is unavailable: " + players_why + "; " + sound_why + ".";
    return Answer::ok(std::move(out));
  }
  MediaState pc;
  pc.volume = std::nullopt;
  if (players && !players->empty()) {
    const PcPlayer& active = players->front();
    pc.is_playing = active.playing;
    pc.title = active.title;
    pc.artist = active.artist;
    pc.app_name = active.name;
    pc.volume = active.volume;
  }
  if (sound) {
    pc.volume = sound->volume;
    pc.muted = sound->muted;
  }
  out["pc"] = pc.to_json();
  if (!players)
    out["pc_unavailable"] = "The PC's media players are unavailable: " + players_why + ".";
  if (!sound) out["pc_unavailable"] = "The PC's volume is unavailable: " + sound_why + ".";
  return Answer::ok(std::move(out));
}

Answer MediaModel::pc_command(const std::string& command, const nlohmann::json& body) {
  if (!known_command(command)) return core::not_found("Unknown media command: " + command);
  Answer error;
  auto in = command_input(command, body, error);
  if (!in) return error;
  if (!pc_) return core::unavailable("Media on this PC is unavailable in this build.");
  core::Status done = core::Done{};
  if (command == "volume") {
    done = pc_->set_volume(in->volume);
  } else if (command == "mute") {
    done = pc_->set_muted(in->muted);
  } else {
    std::string why;
    auto players = pc_->players(why);
    if (!players)
      return core::unavailable("The PC's media players cannot be reached: " + why + ".");
    if (players->empty()) return core::conflict("No media player is running on this PC.");
    done = pc_->player_command(players->front().id, command);
  }
  if (!done) return done.error();
  return Answer::ok({{"ok", true}});
}

std::vector<std::pair<std::string, PcPlayer>> MediaModel::pc_players_for_phones() const {
  std::vector<std::pair<std::string, PcPlayer>> out;
  std::string why;
  auto players = pc_ ? pc_->players(why) : std::nullopt;
  if (!players) return out;
  for (auto& p : *players) {
    // Phones tell players apart by name: a second "mpv" becomes "mpv (2)".
    std::string name = p.name;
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
    std::string command = *action == "PlayPause" ? (p.playing ? "pause" : "play") : "";
    if (auto a = kActions.find(*action); a != kActions.end()) command = a->second;
    if (!command.empty() && pc_->player_command(p.id, command).ok()) {
      if (command == "play") p.playing = true;
      if (command == "pause") p.playing = false;
      answer = true;
    }
  }
  if (auto volume = fields.integer("setVolume")) {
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
  if (p.volume) state["volume"] = static_cast<int>(std::lround(*p.volume * 100));
  return state;
}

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

Answer MediaModel::phone_command(const std::string& device_id, const std::string& command,
                                 const nlohmann::json& body) {
  if (!known_command(command)) return core::not_found("Unknown media command: " + command);
  Answer error;
  auto in = command_input(command, body, error);
  if (!in) return error;
  auto info = usable_phone(port_, device_id, kRequestPacket, "media control");
  if (auto* a = std::get_if<Answer>(&info)) return *a;
  const std::string label = phone_label(std::get<PhoneInfo>(info));

  nlohmann::json packet;
  nlohmann::json state;
  {
    std::lock_guard lock(mutex_);
    auto it = phones_.find(device_id);
    std::string name = it == phones_.end() ? std::string{} : current_player(it->second);
    if (name.empty()) return core::conflict(label + " reports no media player.");
    Player& p = it->second.players.at(name);
    packet["player"] = name;
    if (command == "play") packet["action"] = "Play";
    if (command == "pause") packet["action"] = "Pause";
    if (command == "next") packet["action"] = "Next";
    if (command == "previous") packet["action"] = "Previous";
    if (command == "volume") {
      packet["setVolume"] = static_cast<int>(std::lround(in->volume * 100));
      p.state.volume = in->volume;
      if (in->volume > 0) p.unmuted_volume = in->volume;
    }
    if (command == "mute") {
      // The protocol has no mute: volume 0, and the old volume back on unmute.
      if (in->muted && p.state.volume.value_or(0) > 0) p.unmuted_volume = *p.state.volume;
      double v = in->muted ? 0.0 : (p.unmuted_volume > 0 ? p.unmuted_volume : 1.0);
      packet["setVolume"] = static_cast<int>(std::lround(v * 100));
      p.state.muted = in->muted;
      p.state.volume = v;
    }
    state = p.state.to_json();
  }
  if (!port_.send_packet(device_id, kRequestPacket, packet))
    return core::conflict(label + " is not connected.");
  return Answer::ok({{"ok", true}, {"state", state}});
}

}  // namespace halcyra::features
