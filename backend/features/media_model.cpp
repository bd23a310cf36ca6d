/*
 * Keeps what each phone reports about its media players, answers the page from it, and turns play,
 * volume or seek commands into packets for the phone or calls on the PC's playback. The phone
 * state sits behind mutex_; calls to port_ and pc_ are made with the lock released, so packets are
 * collected first and sent afterwards. Album art takes several steps: on_packet() asks for a new
 * picture, album_art_wanted() claims its fetch, album_art_arrived() stores it, and state() then
 * shows a revision whose picture album_art() hands out. The PC's state is read afresh for each
 * request.
 */
#include "media_model.h"

#include <algorithm>
#include <cmath>

#include "picture_data.h"

namespace halcyra::features {

// The last reported position plus the time since, while playing: 10000 ms reported 3 s ago gives
// 13000, or 12000 if that is the length. A `now` before the report adds nothing.
std::int64_t MediaState::position_now(Clock::time_point now) const {
  std::int64_t at = position_ms;
  if (is_playing && now > position_at) at += to_ms(now) - to_ms(position_at);
  return length_ms ? std::clamp<std::int64_t>(at, 0, *length_ms) : at;
}

nlohmann::json MediaState::to_json(Clock::time_point now) const {
  nlohmann::json out{{"is_playing", is_playing},
                     {"muted", muted},
                     {"title", title},
                     {"artist", artist},
                     {"app_name", app_name}};
  if (volume) out["volume"] = *volume;
  // Without a length the page shows no position at all rather than one it cannot place.
  if (length_ms) {
    out["length_ms"] = *length_ms;
    out["position_ms"] = position_now(now);
    out["can_seek"] = can_seek;
  }
  return out;
}

namespace {
bool known_command(const std::string& c) {
  return c == "play" || c == "pause" || c == "next" || c == "previous" || c == "volume" ||
         c == "mute" || c == "seek";
}

// Reads the body a command needs; nullopt with `error` set when it is wrong.
struct CommandInput {
  double volume = 0;
  bool muted = false;
  std::int64_t position_ms = 0;
};
// Commands that take no input come back with the defaults. `error` has a meaning only when the
// result is nullopt.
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
  } else if (command == "seek") {
    auto at = number_field(body, "position_ms", error);
    if (!at) return std::nullopt;
    // The upper bound also keeps the value well inside what llround() can return as a 64-bit
    // integer.
    if (!std::isfinite(*at) || *at < 0 || *at > 1e12) {
      error = core::bad_input("Field 'position_ms' must be a position in milliseconds.");
      return std::nullopt;
    }
    in.position_ms = std::llround(*at);
  }
  return in;
}
}  // namespace

MediaModel::MediaModel(PhonePort& port, std::shared_ptr<PcPlayback> pc)
    : port_(port), pc_(std::move(pc)) {}

// Prefers the player that last reported it was playing, even if it has paused since, then the
// first listed one with a known state. Empty when there is none; the callers take that as no
// player.
std::string MediaModel::current_player(const Phone& phone) {
  if (!phone.current.empty() && phone.players.count(phone.current)) return phone.current;
  // The list may name players that have been asked about but have not reported yet, so each name
  // is checked.
  for (const auto& name : phone.order)
    if (phone.players.count(name)) return name;
  return phone.players.empty() ? std::string{} : phone.players.begin()->first;
}

// Runs under mutex_. Besides building the request it records the player and URL in phone.art, so
// later packets for the same track do not ask again. The revision is carried over: a picture at
// revision 3 is cleared for the new track, and the next one to arrive becomes 4.
std::optional<nlohmann::json> MediaModel::album_art_request(Phone& phone) {
  std::string name = current_player(phone);
  if (name.empty() || !phone.art_payloads) return std::nullopt;
  const std::string& url = phone.players.at(name).album_art_url;
  if (url.empty() || (phone.art.player == name && phone.art.url == url)) return std::nullopt;
  // A new track: the last one's picture goes.
  phone.art = AlbumArt{name, url, false, {}, phone.art.revision};
  return nlohmann::json{{"player", name}, {"albumArtUrl", url}};
}

// The stored picture, if it still belongs to this player's current URL, else null. The pointer
// leads into the phone's state, so it must not be used once mutex_ is released.
const MediaModel::AlbumArt* MediaModel::shown_album_art(const Phone& phone,
                                                        const std::string& player) {
  auto it = phone.players.find(player);
  const AlbumArt& art = phone.art;
  if (it == phone.players.end() || art.data_url.empty() || art.player != player ||
      art.url != it->second.album_art_url)
    return nullptr;
  return &art;
}

void MediaModel::on_packet(const std::string& device_id, const std::string& type,
                           const nlohmann::json& body, Clock::time_point now) {
  if (type != "kdeconnect.mpris" || !body.is_object()) return;
  PacketFields fields(body);
  // Filled under the lock and sent after it is released.
  std::vector<std::string> ask;
  std::optional<nlohmann::json> ask_art;
  {
    std::lock_guard lock(mutex_);
    Phone& phone = phones_[device_id];
    if (fields.has("supportAlbumArtPayload"))
      phone.art_payloads = fields.boolean_or("supportAlbumArtPayload", false);
    // The list is taken as complete: it replaces the order, players missing from it lose their
    // state, and those without any state yet are asked for it. Names that are not strings or are
    // too long are passed over, as are those beyond kPlayersPerPhone.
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
    // The limit holds back new players only; one already known is still updated.
    if (!name.empty() && (phone.players.count(name) || phone.players.size() < kPlayersPerPhone)) {
      Player& p = phone.players[name];
      MediaState& s = p.state;
      s.app_name = name;
      if (fields.has("isPlaying")) {
        // The position runs only while playing: settled at the moment that changes.
        s.position_ms = s.position_now(now);
        // Must follow position_now(), which needs the old time and playing flag. With 10000 ms on
        // record, a pause reported 5 s later settles at 15000; changing either field first would
        // lose those 5 s.
        s.position_at = now;
        s.is_playing = fields.boolean_or("isPlaying", false);
        if (s.is_playing) phone.current = name;
      }
      if (fields.has("length")) {
        auto length = fields.integer("length");
        // Zero, negative or unreadable lengths count as unknown, which also hides the position and
        // seeking from the page.
        s.length_ms = length && *length > 0 ? length : std::nullopt;
      }
      // Comes after the playing flag, so a position the phone states replaces the one worked out
      // above.
      if (auto pos = fields.integer("pos")) {
        s.position_ms = std::max<std::int64_t>(0, *pos);
        s.position_at = now;
      }
      if (fields.has("canSeek")) s.can_seek = fields.boolean_or("canSeek", false);
      if (fields.has("albumArtUrl")) {
        std::string url = fields.text_or("albumArtUrl");
        // A URL over the limit is stored as empty, and for an empty one no picture is requested.
        p.album_art_url = url.size() <= kMaxAlbumArtUrl ? url : std::string{};
      }
      if (fields.has("title")) s.title = phone_text(body, "title", kMaxTextChars);
      if (fields.has("artist")) s.artist = phone_text(body, "artist", kMaxTextChars);
      if (auto v = fields.integer("volume")) {
        // The phone counts in percent: 45 becomes 0.45, and 150 is held to 1.0.
        s.volume = std::clamp(static_cast<double>(*v), 0.0, 100.0) / 100.0;
        // A report of 0 leaves both fields alone, so the phone's echo of a mute neither clears the
        // flag nor overwrites the level to return to.
        if (*s.volume > 0) {
          s.muted = false;
          p.unmuted_volume = *s.volume;
        }
      }
      // A player may report before any list has named it; it then joins the end of the order.
      if (std::find(phone.order.begin(), phone.order.end(), name) == phone.order.end() &&
          phone.order.size() < kPlayersPerPhone)
        phone.order.push_back(name);
    }
    // Done last, when the packet's URL and playing flag have settled which player is current.
    ask_art = album_art_request(phone);
  }
  auto info = port_.phone(device_id);
  if (!info || !info->connected || !info->accepts(kRequestPacket)) return;
  for (const auto& name : ask)
    port_.send_packet(device_id, kRequestPacket,
                      {{"player", name}, {"requestNowPlaying", true}, {"requestVolume", true}});
  if (ask_art) port_.send_packet(device_id, kRequestPacket, *ask_art);
}

// True tells the caller to fetch the picture, and marks it as being fetched so that a second call
// for it gets false. A player or URL that is no longer the one on record is refused.
bool MediaModel::album_art_wanted(const std::string& device_id, const std::string& player,
                                  const std::string& url) {
  std::lock_guard lock(mutex_);
  auto it = phones_.find(device_id);
  if (it == phones_.end()) return false;
  AlbumArt& art = it->second.art;
  if (art.player != player || art.url != url || art.fetching || !art.data_url.empty()) return false;
  art.fetching = true;
  return true;
}

bool MediaModel::album_art_arrived(const std::string& device_id, const std::string& player,
                                   const std::string& url, std::string_view bytes) {
  // Checked and encoded before the lock is taken, since the work grows with the picture.
  auto picture = picture_data_url(bytes, kMaxAlbumArtBytes);
  std::lock_guard lock(mutex_);
  auto it = phones_.find(device_id);
  if (it == phones_.end()) return false;
  AlbumArt& art = it->second.art;
  if (art.player != player || art.url != url) return false;  // the track changed meanwhile
  art.fetching = false;
  // The fetching mark is already cleared, so after an unusable picture album_art_wanted() can
  // grant another try.
  if (!picture) return false;
  art.data_url = std::move(*picture);
  // A changed revision tells the page to fetch the picture again.
  ++art.revision;
  return true;
}

Answer MediaModel::album_art(const std::string& device_id) const {
  {
    std::lock_guard lock(mutex_);
    auto it = phones_.find(device_id);
    if (it != phones_.end()) {
      // The picture is copied into the answer while the lock is held, because `art` points into
      // the phone's state.
      if (const AlbumArt* art = shown_album_art(it->second, current_player(it->second)))
        return Answer::ok({{"revision", std::to_string(art->revision)}, {"url", art->data_url}});
    }
  }
  auto info = port_.phone(device_id);
  if (!info) return core::not_found("Unknown device: " + device_id);
  return core::not_found(phone_label(*info) + " has sent no album art for its current track.");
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

// Phones without a player are left out of "remote". "pc" is missing when neither the players nor
// the sound output can be read; when one of them can, "pc" is there along with the reason for the
// gap.
Answer MediaModel::state(Clock::time_point now) const {
  nlohmann::json remote = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, phone] : phones_) {
      std::string name = current_player(phone);
      if (name.empty()) continue;
      nlohmann::json state = phone.players.at(name).state.to_json(now);
      // The picture itself is fetched once per revision, not with every poll.
      if (const AlbumArt* art = shown_album_art(phone, name))
        state["album_art"] = std::to_string(art->revision);
      remote[id] = std::move(state);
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
    // The first player counts as the active one; pc_command() sends its commands to the same
    // position in the list.
    const PcPlayer& active = players->front();
    pc.is_playing = active.playing;
    pc.title = active.title;
    pc.artist = active.artist;
    pc.app_name = active.name;
    pc.volume = active.volume;
  }
  // The sound output's volume replaces the player's own, which remains only when the output cannot
  // be read.
  if (sound) {
    pc.volume = sound->volume;
    pc.muted = sound->muted;
  }
  out["pc"] = pc.to_json();
  if (!players)
    out["pc_unavailable"] = "The PC's media players are unavailable: " + players_why + ".";
  // Cannot overwrite the message above: with both missing, the function has already returned.
  if (!sound) out["pc_unavailable"] = "The PC's volume is unavailable: " + sound_why + ".";
  return Answer::ok(std::move(out));
}

// Input is checked before the PC is looked at, so a wrong body is reported even where playback is
// unavailable. Seek is known to phones but refused here.
Answer MediaModel::pc_command(const std::string& command, const nlohmann::json& body) {
  if (!known_command(command) || command == "seek")
    return core::not_found("Unknown media command: " + command);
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

// Changes the stored state as if the phone had already obeyed, so the answer shows the result at
// once; the phone's later reports overwrite it.
Answer MediaModel::phone_command(const std::string& device_id, const std::string& command,
                                 const nlohmann::json& body, Clock::time_point now) {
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
    // Covers the choice of player and the change to its state, so no packet can remove the player
    // in between.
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
      // Rounded, not truncated: 0.29 * 100 falls just under 29 in floating point and would be sent
      // as 28.
      packet["setVolume"] = static_cast<int>(std::lround(in->volume * 100));
      p.state.volume = in->volume;
      if (in->volume > 0) p.unmuted_volume = in->volume;
    }
    if (command == "mute") {
      // The protocol has no mute: volume 0, and the old volume back on unmute.
      if (in->muted && p.state.volume.value_or(0) > 0) p.unmuted_volume = *p.state.volume;
      // Muting at 0.6 remembers 0.6 and sends 0, and unmuting sends 60. A second mute finds volume
      // 0 and keeps the remembered level; with none remembered, unmuting goes to full volume.
      double v = in->muted ? 0.0 : (p.unmuted_volume > 0 ? p.unmuted_volume : 1.0);
      packet["setVolume"] = static_cast<int>(std::lround(v * 100));
      p.state.muted = in->muted;
      p.state.volume = v;
    }
    if (command == "seek") {
      if (!p.state.can_seek || !p.state.length_ms)
        return core::conflict(name + " on " + label + " cannot seek.");
      // A target past the end is held to the track's length.
      std::int64_t at = std::min(in->position_ms, *p.state.length_ms);
      packet["SetPosition"] = at;
      // Shown at once; the player's next report settles it.
      p.state.position_ms = at;
      p.state.position_at = now;
    }
    // Built under the lock, as `p` refers into the map; the packet goes out after the lock is
    // released.
    state = p.state.to_json(now);
  }
  if (!port_.send_packet(device_id, kRequestPacket, packet))
    return core::conflict(label + " is not connected.");
  return Answer::ok({{"ok", true}, {"state", state}});
}

}  // namespace halcyra::features
