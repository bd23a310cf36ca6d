#include "phone_mpris.h"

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
  return link_.send(kMpris, {{"playerList", names}, {"supportAlbumArtPayload", false}});
}

bool PhoneMpris::send_state(const std::string& name) {
  nlohmann::json body = players_[name];
  body["player"] = name;
  return link_.send(kMpris, body);
}

bool PhoneMpris::on_packet(const std::string& type, const nlohmann::json& body) {
  if (type != "kdeconnect.mpris.request") return false;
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
  if (body.contains("action") && body["action"].is_string()) {
    std::string action = body["action"];
    link_.emit("mpris-action " + name + " " + action);
    if (action == "Play") p["isPlaying"] = true;
    if (action == "Pause" || action == "Stop") p["isPlaying"] = false;
    if (action == "PlayPause") p["isPlaying"] = !p.value("isPlaying", false);
    send_state(name);
  }
  if (body.contains("setVolume") && body["setVolume"].is_number_integer()) {
    int volume = body["setVolume"];
    link_.emit("mpris-volume " + name + " " + std::to_string(volume));
    p["volume"] = volume;
    send_state(name);
  }
  return true;
}

bool PhoneMpris::command(const std::vector<std::string>& words, const std::string& rest,
                         std::string& error) {
  if (words[0] != "player" || words.size() < 2) return false;
  const std::string& name = words[1];
  nlohmann::json change = json_argument(rest.substr(rest.find(name) + name.size()), error);
  if (!error.empty()) return true;
  bool fresh = !players_.count(name);
  nlohmann::json& p = players_[name];
  if (fresh)
    p = {{"isPlaying", false}, {"volume", 100},         {"canPlay", true}, {"canPause", true},
         {"canGoNext", true},  {"canGoPrevious", true}, {"canSeek", false}};
  p.update(change);
  if (fresh) send_list();
  if (!send_state(name)) error = "not connected";
  return true;
}

}  // namespace halcyra::phone
