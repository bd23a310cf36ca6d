// Media playback state and commands: the PC's own player and each phone's players.
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feature_support.h"
#include "phone_port.h"

namespace halcyra::features {

struct MediaState {
  bool is_playing = false;
  double volume = 1.0;  // 0..1
  bool muted = false;
  std::string title;
  std::string artist;
  std::string app_name;
  nlohmann::json to_json() const;
};

class MediaModel {
 public:
  static constexpr const char* kRequestPacket = "kdeconnect.mpris.request";
  static constexpr std::size_t kPlayersPerPhone = 32;

  explicit MediaModel(PhonePort& port);

  // kdeconnect.mpris from a phone.
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body);
  // Asks a newly connected phone which players it has.
  void on_connected(const std::string& device_id);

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

  PhonePort& port_;
  mutable std::mutex mutex_;
  MediaState pc_;
  double pc_unmuted_volume_ = 1.0;
  std::map<std::string, Phone> phones_;
};

}  // namespace halcyra::features
