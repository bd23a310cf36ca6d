#include "config.h"

#include <charconv>
#include <cstdlib>
#include <exception>

#include "store/database.h"

namespace halcyra {

bool is_valid_ui_token(const std::string& token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<Config> load_config(EnvLookup lookup, void* user, std::string& error) {
  Config cfg;
  auto token = lookup("HALCYRA_UI_TOKEN", user);
  if (!token || token->empty()) {
    error = "HALCYRA_UI_TOKEN is not set; refusing to serve without an access token";
    return std::nullopt;
  }
  if (!is_valid_ui_token(*token)) {
    error = "HALCYRA_UI_TOKEN is malformed (expected 64 lower-case hex characters)";
    return std::nullopt;
  }
  cfg.ui_token = *token;

  if (auto port = lookup("HALCYRA_BACKEND_PORT", user); port && !port->empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
      error = "HALCYRA_BACKEND_PORT is not a port number: " + *port;
      return std::nullopt;
    }
    cfg.port = static_cast<std::uint16_t>(value);
  }

  cfg.origins.push_back(kPageOrigin);
  if (auto extra = lookup("HALCYRA_EXTRA_ORIGINS", user)) {
    std::size_t pos = 0;
    while (pos <= extra->size()) {
      auto next = extra->find(',', pos);
      if (next == std::string::npos) next = extra->size();
      auto origin = trim(extra->substr(pos, next - pos));
      if (!origin.empty()) cfg.origins.push_back(origin);
      pos = next + 1;
    }
  }

  auto loopback = lookup("HALCYRA_LOOPBACK", user);
  cfg.loopback = loopback && *loopback == "1";
  return cfg;
}

std::optional<Config> load_config_from_environment(std::string& error) {
  auto cfg = load_config(
      [](const char* name, void*) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      nullptr, error);
  if (!cfg) return cfg;
  try {
    cfg->data_dir = store::data_directory();
  } catch (const std::exception& e) {
    error = std::string("cannot prepare the data directory: ") + e.what();
    return std::nullopt;
  }
  return cfg;
}

}  // namespace halcyra
