// Media playback state and commands: the PC's own player and each phone's players.
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // The track's place as the player last reported it, and when; no length: none is known.
  std::optional<std::int64_t> length_ms;
  std::int64_t position_ms = 0;
  Clock::time_point position_at{};
  bool can_seek = false;
  std::int64_t position_now(Clock::time_point now) const;
  // The position is given as of `now`: a playing track has moved on since it was reported.
  nlohmann::json to_json(Clock::time_point now = Clock::now()) const;
};

class MediaModel {
 public:
  static constexpr const char* kRequestPacket = "kdeconnect.mpris.request";
  static constexpr const char* kStatePacket = "kdeconnect.mpris";
  static constexpr std::size_t kPlayersPerPhone = 32;
  // Album art is kept for each phone's current track only, and only this large.
  static constexpr std::size_t kMaxAlbumArtBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxAlbumArtUrl = 4096;
  // Titles and artists are cut to this many characters (with "…"); a player whose name (sent
  // back to the phone as it came) is longer than kMaxNameBytes is ignored.
  static constexpr std::size_t kMaxTextChars = 256;
  static constexpr std::size_t kMaxNameBytes = 256;

  // `pc` is the PC's own playback; without it the PC side is unavailable.
  MediaModel(PhonePort& port, std::shared_ptr<PcPlayback> pc = nullptr);

  // kdeconnect.mpris from a phone. A phone that offers album art as payloads is asked for the
  // current track's picture.
  void on_packet(const std::string& device_id, const std::string& type, const nlohmann::json& body,
                 Clock::time_point now = Clock::now());
  // Album art announced with transferringAlbumArt: whether it is the picture asked for and not
  // yet here (only then is it fetched; the answer reserves the fetch), and the bytes once
  // fetched (empty: the fetch failed). False when they are not a picture or no longer wanted.
  bool album_art_wanted(const std::string& device_id, const std::string& player,
                        const std::string& url);
  bool album_art_arrived(const std::string& device_id, const std::string& player,
                         const std::string& url, std::string_view bytes);
  // GET /media/devices/{id}/album-art: the current track's picture as a data: URL, with the
  // revision that the state's "album_art" names.
  Answer album_art(const std::string& device_id) const;
  // Asks a newly connected phone which players it has.
  void on_connected(const std::string& device_id);
  // kdeconnect.mpris.request from a phone: the phone controls the PC's players.
  void on_phone_request(const std::string& device_id, const nlohmann::json& body);
  // The PC's players changed: phones that asked for them hear what changed.
  void push_pc_players();

  void forget(const std::string& device_id);

  Answer state(Clock::time_point now = Clock::now()) const;
  // command: play, pause, next, previous, volume, mute.
  Answer pc_command(const std::string& command, const nlohmann::json& body);
  // The same for a phone's current player, and seek (body: position_ms) where it can seek.
  Answer phone_command(const std::string& device_id, const std::string& command,
                       const nlohmann::json& body, Clock::time_point now = Clock::now());

 private:
  struct Player {
    MediaState state;
    double unmuted_volume = 1.0;
    std::string album_art_url;  // as the phone names the track's picture
  };
  // The picture of one phone's current track: asked for, on its way, or here.
  struct AlbumArt {
    std::string player, url;
    bool fetching = false;
    std::string data_url;  // empty until it came
    std::uint64_t revision = 0;
  };
  struct Phone {
    std::vector<std::string> order;  // player names as the phone lists them
    std::map<std::string, Player> players;
    std::string current;
    bool art_payloads = false;  // the phone said supportAlbumArtPayload
    AlbumArt art;
  };
  static std::string current_player(const Phone& phone);
  // The album art request the current track needs, if any; marks it asked for.
  static std::optional<nlohmann::json> album_art_request(Phone& phone);
  static const AlbumArt* shown_album_art(const Phone& phone, const std::string& player);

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
