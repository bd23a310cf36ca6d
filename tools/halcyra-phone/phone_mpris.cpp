/*
 * Simulates the phone's media players: it keeps one JSON state per player name and reports it to
 * the desktop. Script commands create or change players through change(), and the desktop's
 * requests come in through on_packet(), which edits the same states. Both answer by sending the
 * player's whole state again. Album art is kept apart as file paths and is read only when the
 * desktop asks for it.
 */
#include "phone_mpris.h"

#include <fstream>
#include <iterator>

namespace halcyra::phone {

namespace {
constexpr const char* kMpris = "kdeconnect.mpris";
}

std::vector<std::string> PhoneMpris::incoming() const {
  // The phone also controls the desktop's players: it takes their states too.
  return {"kdeconnect.mpris.request", kMpris};
}

std::vector<std::string> PhoneMpris::outgoing() const {
  return {kMpris, "kdeconnect.mpris.request"};
}

bool PhoneMpris::send_list() {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, p] : players_) names.push_back(name);
  return link_.send(kMpris, {{"playerList", names}, {"supportAlbumArtPayload", true}});
}

bool PhoneMpris::send_state(const std::string& name) {
  // Works on a copy, so the "player" field stays out of the stored state. The index would create a
  // missing entry, so callers make sure that the player exists.
  nlohmann::json body = players_[name];
  body["player"] = name;
  return link_.send(kMpris, body);
}

void PhoneMpris::send_album_art(const std::string& name, const std::string& url) {
  // The app sends the picture only for the art its player shows now.
  auto file = art_files_.find(name);
  if (file == art_files_.end() || players_[name].value("albumArtUrl", std::string{}) != url) {
    link_.emit("mpris-album-art-failed " + name + " no such art");
    return;
  }
  std::ifstream in(file->second, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set and ends here; an empty file passes and
  // is offered as 0 bytes.
  if (!in.good() && !in.eof()) {
    link_.emit("mpris-album-art-failed " + name + " cannot read " + file->second);
    return;
  }
  // Taken before the bytes are moved into the call, because the callback prints the size after the
  // transfer.
  const std::size_t size = bytes.size();
  link_.send_payload(kMpris,
                     {{"player", name}, {"albumArtUrl", url}, {"transferringAlbumArt", true}},
                     std::move(bytes), [emit = link_.emit, name, size](bool fetched) {
                       emit(fetched ? "mpris-album-art " + name + " " + std::to_string(size)
                                    : "mpris-album-art-failed " + name + " not fetched");
                     });
}

// Answers a request about one player. Every mpris request counts as handled, even for an unknown
// player, which gets no reply. List, state and art requests are told apart by their fields.
bool PhoneMpris::on_packet(const std::string& type, const nlohmann::json& body) {
  if (type != "kdeconnect.mpris.request") return false;
  // Does not return, so one packet may ask for the list and for a player as well.
  if (body.value("requestPlayerList", false)) send_list();
  std::string name = body.value("player", std::string{});
  auto it = players_.find(name);
  if (it == players_.end()) return true;
  nlohmann::json& p = it->second;
  // The app answers a state request and returns; commands come in packets of their own.
  if (body.value("requestNowPlaying", false) || body.value("requestVolume", false)) {
    send_state(name);
    return true;
  }
  if (body.contains("albumArtUrl") && body["albumArtUrl"].is_string()) {
    send_album_art(name, body["albumArtUrl"]);
    return true;
  }
  if (body.contains("action") && body["action"].is_string()) {
    std::string action = body["action"];
    // Any action is printed, but only the play and pause family changes the state: "Next" yields
    // the event and an unchanged state.
    link_.emit("mpris-action " + name + " " + action);
    if (action == "Play") p["isPlaying"] = true;
    if (action == "Pause" || action == "Stop") p["isPlaying"] = false;
    // A player without an isPlaying field counts as paused, so the toggle starts it.
    if (action == "PlayPause") p["isPlaying"] = !p.value("isPlaying", false);
    send_state(name);
  }
  // Not exclusive with the action above: a packet holding both applies both and sends the state
  // twice.
  if (body.contains("setVolume") && body["setVolume"].is_number_integer()) {
    int volume = body["setVolume"];
    link_.emit("mpris-volume " + name + " " + std::to_string(volume));
    p["volume"] = volume;
    send_state(name);
  }
  // Absolute, in milliseconds; the app has no handler for the relative Seek.
  if (body.contains("SetPosition") && body["SetPosition"].is_number_integer()) {
    std::int64_t at = body["SetPosition"];
    link_.emit("mpris-seek " + name + " " + std::to_string(at));
    p["pos"] = at;
    send_state(name);
  }
  return true;
}

void PhoneMpris::change(const std::string& name, const nlohmann::json& change, std::string& error) {
  // Must be read before the next line, where the index creates the entry.
  bool fresh = !players_.count(name);
  nlohmann::json& p = players_[name];
  if (fresh)
    p = {{"isPlaying", false}, {"volume", 100},         {"canPlay", true}, {"canPause", true},
         {"canGoNext", true},  {"canGoPrevious", true}, {"canSeek", false}};
  // Merges over what is there: a new player given {"volume":30} keeps the other defaults, and a
  // later {"isPlaying":true} leaves the volume at 30. The player stays stored even if sending
  // fails.
  p.update(change);
  p.erase("player");
  // The list goes out first, so the desktop learns the name before its state arrives.
  if (fresh) send_list();
  if (!send_state(name)) error = "not connected";
}

bool PhoneMpris::command(const std::vector<std::string>& words, const std::string& rest,
                         std::string& error) {
  if (words[0] == "player-fixture" && words.size() == 2) {
    nlohmann::json body = fixture_body(words[1], error);
    if (!error.empty()) return true;
    if (!body.contains("player") || !body["player"].is_string()) {
      error = "fixture " + words[1] + " names no player";
      return true;
    }
    change(body["player"], body, error);
    return true;
  }
  if (words[0] == "player-art" && words.size() == 3) {
    // Only the path is noted; a missing file shows up when the art is requested.
    art_files_[words[1]] = words[2];
    return true;
  }
  if (words[0] != "player" || words.size() < 2) return false;
  const std::string& name = words[1];
  // The JSON is whatever follows the name: for `vlc {"volume":30}` the name ends at 3 and the rest
  // is parsed. With nothing after the name the update is {}, which still creates a new player with
  // defaults.
  nlohmann::json update = json_argument(rest.substr(rest.find(name) + name.size()), error);
  if (!error.empty()) return true;
  change(name, update, error);
  return true;
}

}  // namespace halcyra::phone
