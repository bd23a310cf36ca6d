// Process configuration, read once from the environment at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halcyra {

struct Config {
  std::string ui_token;              // HALCYRA_UI_TOKEN, 64 lower-case hex
  std::uint16_t port = 8765;         // HALCYRA_BACKEND_PORT
  std::vector<std::string> origins;  // page origin + HALCYRA_EXTRA_ORIGINS
  std::filesystem::path data_dir;    // $XDG_DATA_HOME/halcyra
  bool loopback = false;             // HALCYRA_LOOPBACK=1: test-only routes
};

// Reads from a variable lookup (getenv in main, a map in tests). On failure
// returns nullopt and sets `error` to a message for standard error (never
// containing the token).
using EnvLookup = std::optional<std::string> (*)(const char* name, void* user);
std::optional<Config> load_config(EnvLookup lookup, void* user, std::string& error);
std::optional<Config> load_config_from_environment(std::string& error);

bool is_valid_ui_token(const std::string& token);

inline constexpr const char* kPageOrigin = "halcyra://localhost";

}  // namespace halcyra
