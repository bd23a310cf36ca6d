// Media playback state and commands: the PC's own player and each phone's players.
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "pc_playback.h"
#include "phone_port.h"

namespace halcyra::features {

struct MediaState {
  bool is_playing = false;
  std::optional<double> volume = 1.0;  // 0..1; unknown when nothing reports it
  bool muted = false;
  std::string title;
  std::string artist;
  std::string app_name;
  nlohmann::json to_json() const;
};

class MediaModel {
 public:
  static constexpr const char* kRequestPacket = "kdeconnect.mpris.request";
  static constexpr const char* kStatePacket = "kdeconnect.mpris";
  static constexpr std::size_t kPlayersPerPhone = 32;
  // Titles and artists are cut to this many characters (with "…"); a player whose name (sent
  // back to the phone as it came) is longer than kMaxNameBytes is ignored.
  static constexpr std::size_t kMaxTextChars = 256;
  static constexpr std::size_t kMaxNameBytes = 256;

  // `pc` is the PC's own playback; without it the PC side is unavailable.
  MediaModel(PhonePort& port, std::shared_ptr<PcPlayback> pc = nullptr);

  // kdeconnect.mpris from a phone.
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body);
  // Asks a newly connected phone which players it has.
  void on_connected(const std::string& device_id);
  // kdeconnect.mpris.request from a phone: the phone controls the PC's players.
  void on_phone_request(const std::string& device_id, const nlohmann::json& body);
  // The PC's players changed: phones that asked for them hear what changed.
  void push_pc_players();

  void forget(const std::string& device_id);

  Answer state() const;
  // command: play, pause, next, previous, volume, mute. Empty device id: the PC.
  Answer pc_command(const std::string& command, const nlohmann::json& body);
  Answer phone_command(const std::string& device_id, const std::string& command,
                       const nlohmann::json& body);

 private:
  struct Player {
    MediaState state;
    double unmuted_volume = 1.0;
  };
  struct Phone {
    std::vector<std::string> order;  // player names as the phone lists them
    std::map<std::string, Player> players;
    std::string current;
  };
  static std::string current_player(const Phone& phone);

  // The PC's players as phones see them: unique names, in the PC's order.
  std::vector<std::pair<std::string, PcPlayer>> pc_players_for_phones() const;
  static nlohmann::json pc_player_state(const std::string& name, const PcPlayer& p);
  // Sends `body` unless it is what this phone last heard under `key`.
  void send_to_listener(const std::string& device_id, const std::string& key,
                        const nlohmann::json& body, bool always);

  PhonePort& port_;
  std::shared_ptr<PcPlayback> pc_;
  mutable std::mutex mutex_;
  std::map<std::string, Phone> phones_;
  // Phones following the PC's players: what each last heard, by player name ("" = the list).
  std::map<std::string, std::map<std::string, nlohmann::json>> pc_listeners_;
};

}  // namespace halcyra::features
