#pragma once
// The phone's media players as the Android app shares them: the player list and each player's
// state on request, and the desktop's play/pause/next/previous and volume carried out.
//
//   player NAME JSON   adds or changes a player (title, artist, isPlaying, volume 0-100, ...)
//                      and pushes its state
// Events: "mpris-action NAME ACTION", "mpris-volume NAME VOLUME".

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

  PhoneLinkSide link_;
  std::map<std::string, nlohmann::json> players_;  // by name
};

}  // namespace halcyra::phone
