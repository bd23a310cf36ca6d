// The backend's configuration: read once from the environment by main, then handed to every
// part that needs a setting. Nothing else in the backend reads the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halcyra {

// The phone link: ports, bounds and times of the LAN protocol.
struct LinkConfig {
  int first_port = 1716;      // HALCYRA_LINK_PORT: the first of 1716-1764 tried; 0 = any port
  int discovery_port = 1716;  // HALCYRA_DISCOVERY_PORT (UDP)
  bool broadcast = true;      // HALCYRA_NO_BROADCAST=1: never announce ourselves
  // Devices linked without being paired, at most; paired devices never count.
  std::size_t max_unpaired_links = 42;
  // Links whose handshake is still running, at most; each has setup_timeout to finish.
  std::size_t max_handshakes = 64;
  std::chrono::milliseconds setup_timeout{1000};
  // The page's time to decide on a pair request.
  std::chrono::seconds pair_timeout{30};
  // An unpaired link's time to ask to pair before it is closed.
  std::chrono::seconds unpaired_timeout{30};
  // How far a pair request's timestamp may be from our clock.
  std::chrono::seconds clock_tolerance{1800};
  // Payloads we send listen on the first free port of this range. HALCYRA_PAYLOAD_PORT sets the
  // first (up to 1764; above it that port alone; 0 = any port).
  int payload_first_port = 1739;
  int payload_last_port = 1764;
  // The phone's time to fetch a payload we offer (HALCYRA_PAYLOAD_WAIT_MS).
  std::chrono::milliseconds payload_window{std::chrono::seconds(30)};
};

struct Config {
  std::string ui_token;              // HALCYRA_UI_TOKEN, 64 lower-case hex
  std::uint16_t port = 8765;         // HALCYRA_BACKEND_PORT
  std::vector<std::string> origins;  // page origin + HALCYRA_EXTRA_ORIGINS
  std::filesystem::path data_dir;    // $XDG_DATA_HOME/halcyra: the database
  std::filesystem::path config_dir;  // $XDG_CONFIG_HOME/halcyra: our id, key and certificate
  // Where files from phones go: XDG_DOWNLOAD_DIR of user-dirs.dirs in the XDG config
  // directory, else the XDG_DOWNLOAD_DIR variable, else ~/Downloads.
  std::filesystem::path download_dir;
  LinkConfig link;
  // HALCYRA_WEBCAM_OUTPUT: where the phone camera's pictures go instead of the V4L2 loopback
  // device named "Halcyra Webcam" (another device, or a file or FIFO of raw I420 pictures).
  std::string webcam_output;
  bool desktop_notifications = true;  // HALCYRA_DESKTOP_NOTIFICATIONS=0 turns them off
  // HALCYRA_FILE_OPENER: the supervising host's socket for opening files the user picks from a
  // desktop notification (empty: we open them ourselves).
  std::string file_opener;
  // HALCYRA_PAIRING_CODE_LIFETIME_S: how long a pairing code lives after it was made or last
  // asked about.
  std::chrono::seconds pairing_code_lifetime{std::chrono::minutes(10)};
};

// Reads from a variable lookup (getenv in main, a map in tests). On failure returns nullopt
// and sets `error` to a message for standard error (never containing the token). Creates
// nothing.
using EnvLookup = std::optional<std::string> (*)(const char* name, void* user);
std::optional<Config> load_config(EnvLookup lookup, void* user, std::string& error);
// The process environment, and the data directory made (owner only).
std::optional<Config> load_config_from_environment(std::string& error);

bool is_valid_ui_token(const std::string& token);

inline constexpr const char* kPageOrigin = "halcyra://localhost";

}  // namespace halcyra
