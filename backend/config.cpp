#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

// A port number from `name`, `fallback` when unset; false (with `error`) when malformed.
bool read_port(EnvLookup lookup, void* user, const char* name, unsigned min, int& out,
               std::string& error) {
  auto v = lookup(name, user);
  if (!v || v->empty()) return true;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
  if (ec != std::errc() || end != v->data() + v->size() || value < min || value > 65535) {
    error = std::string(name) + " is not a port number: " + *v;
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// $<xdg>/halcyra, or $HOME/<fallback>/halcyra; only absolute XDG paths count, as the
// specification of those variables says.
std::optional<std::filesystem::path> app_dir(EnvLookup lookup, void* user, const char* xdg,
                                             const char* fallback, std::string& error) {
  if (auto v = lookup(xdg, user); v && !v->empty() && v->front() == '/')
    return std::filesystem::path(*v) / "halcyra";
  if (auto home = lookup("HOME", user); home && !home->empty())
    return std::filesystem::path(*home) / fallback / "halcyra";
  error = std::string("neither ") + xdg + " nor HOME is set";
  return std::nullopt;
}

// The XDG_DOWNLOAD_DIR line of a user-dirs.dirs file: "$HOME/..." or an absolute path, quoted.
std::optional<std::filesystem::path> download_dir_of(const std::filesystem::path& user_dirs,
                                                     const std::string& home) {
  std::ifstream in(user_dirs);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0 && !home.empty()) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      // "$HOME/" alone means the home directory itself, as the format says.
      return std::filesystem::path(home + rest);
    }
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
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

  int port = cfg.port;
  if (!read_port(lookup, user, "HALCYRA_BACKEND_PORT", 1, port, error)) return std::nullopt;
  cfg.port = static_cast<std::uint16_t>(port);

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

  auto data = app_dir(lookup, user, "XDG_DATA_HOME", ".local/share", error);
  if (!data) return std::nullopt;
  cfg.data_dir = *data;
  auto config = app_dir(lookup, user, "XDG_CONFIG_HOME", ".config", error);
  if (!config) return std::nullopt;
  cfg.config_dir = *config;

  std::string home = lookup("HOME", user).value_or("");
  auto user_dirs = cfg.config_dir.parent_path() / "user-dirs.dirs";
  if (auto dir = download_dir_of(user_dirs, home)) {
    cfg.download_dir = *dir;
  } else if (auto env = lookup("XDG_DOWNLOAD_DIR", user);
             env && !env->empty() && env->front() == '/') {
    cfg.download_dir = *env;
  } else if (!home.empty()) {
    cfg.download_dir = std::filesystem::path(home) / "Downloads";
  }

  if (!read_port(lookup, user, "HALCYRA_LINK_PORT", 0, cfg.link.first_port, error) ||
      !read_port(lookup, user, "HALCYRA_DISCOVERY_PORT", 0, cfg.link.discovery_port, error))
    return std::nullopt;
  if (!read_port(lookup, user, "HALCYRA_PAYLOAD_PORT", 0, cfg.link.payload_first_port, error))
    return std::nullopt;
  cfg.link.payload_last_port =
      cfg.link.payload_first_port == 0 ? 0 : std::max(cfg.link.payload_first_port, 1764);
  if (auto wait = lookup("HALCYRA_PAYLOAD_WAIT_MS", user); wait && !wait->empty()) {
    unsigned ms = 0;
    auto [end, ec] = std::from_chars(wait->data(), wait->data() + wait->size(), ms);
    if (ec != std::errc() || end != wait->data() + wait->size() || ms == 0) {
      error = "HALCYRA_PAYLOAD_WAIT_MS is not a positive number of milliseconds: " + *wait;
      return std::nullopt;
    }
    cfg.link.payload_window = std::chrono::milliseconds(ms);
  }
  if (auto life = lookup("HALCYRA_PAIRING_CODE_LIFETIME_S", user); life && !life->empty()) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(life->data(), life->data() + life->size(), seconds);
    if (ec != std::errc() || end != life->data() + life->size() || seconds == 0) {
      error = "HALCYRA_PAIRING_CODE_LIFETIME_S is not a positive number of seconds: " + *life;
      return std::nullopt;
    }
    cfg.pairing_code_lifetime = std::chrono::seconds(seconds);
  }
  if (auto output = lookup("HALCYRA_WEBCAM_OUTPUT", user)) cfg.webcam_output = *output;
  auto no_broadcast = lookup("HALCYRA_NO_BROADCAST", user);
  cfg.link.broadcast = !(no_broadcast && *no_broadcast == "1");
  auto desktop = lookup("HALCYRA_DESKTOP_NOTIFICATIONS", user);
  cfg.desktop_notifications = !(desktop && (*desktop == "0" || *desktop == "off"));
  if (auto opener = lookup("HALCYRA_FILE_OPENER", user); opener && !opener->empty()) {
    if (opener->front() != '/') {
      error = "HALCYRA_FILE_OPENER is not an absolute socket path: " + *opener;
      return std::nullopt;
    }
    cfg.file_opener = *opener;
  }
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
  // Pairing records live here: owner only.
  std::error_code ec;
  std::filesystem::create_directories(cfg->data_dir, ec);
  if (ec || ::chmod(cfg->data_dir.c_str(), 0700) != 0) {
    error = "cannot prepare the data directory " + cfg->data_dir.string() + ": " +
            (ec ? ec.message() : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  return cfg;
}

}  // namespace halcyra
