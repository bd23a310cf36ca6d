#pragma once
// The phone's media players as the Android app shares them: the player list (saying that album
// art comes as payloads), each player's state on request, the desktop's play/pause/next/previous,
// volume and SetPosition carried out, and a player's album art sent as a payload when the
// desktop asks for it by the player's albumArtUrl.
//
//   player NAME JSON         adds or changes a player (title, artist, isPlaying, volume 0-100,
//                            pos, length, canSeek, albumArtUrl ...) and pushes its state
//   player-fixture FIXTURE   the same with the body of a packet of tests/fixtures/phone_packets
//                            (its "player" names the player)
//   player-art NAME FILE     the picture NAME sends when asked for its album art
// Events: "mpris-action NAME ACTION", "mpris-volume NAME VOLUME", "mpris-seek NAME MS",
// "mpris-album-art NAME BYTES" (sent and fetched), "mpris-album-art-failed NAME WHY".

#include <map>

#include "phone_feature.h"

namespace halcyra::phone {

class PhoneMpris : public PhoneFeature {
 public:
  explicit PhoneMpris(PhoneLinkSide link) : link_(std::move(link)) {}
  std::vector<std::string> incoming() const override;
  std::vector<std::string> outgoing() const override;
  bool on_packet(const std::string& type, const nlohmann::json& body) override;
  bool command(const std::vector<std::string>& words, const std::string& rest,
               std::string& error) override;

 private:
  bool send_state(const std::string& name);
  bool send_list();
  void send_album_art(const std::string& name, const std::string& url);
  // Adds or changes a player and pushes its state.
  void change(const std::string& name, const nlohmann::json& change, std::string& error);

  PhoneLinkSide link_;
  std::map<std::string, nlohmann::json> players_;  // by name
  std::map<std::string, std::string> art_files_;   // by player name
};

}  // namespace halcyra::phone
