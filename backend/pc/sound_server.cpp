/*
 * Judges from the environment, socket files and client configuration whether a PulseAudio client
 * could find a server, without connecting to one. sound_server_places() gathers the candidates and
 * why_no_sound_server() checks them. One sign of a server is enough for an empty answer, so the
 * order of candidates and duplicates among them do not affect the result.
 */
#include "pc/sound_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace halcyra::pc {

namespace fs = std::filesystem;

namespace {

// Unset and empty variables look the same to the callers.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Checks only the file's type: a missing path or a regular file gives false, and a socket counts
// even if nobody listens on it.
bool socket_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  // For " a b " first is 1 and last is 3, so three characters remain: "a b".
  return text.substr(first, last - first + 1);
}

// A client.conf line that sends the client somewhere other than the native socket.
bool names_a_server(const fs::path& config) {
  // A file that cannot be opened yields no lines and so names no server.
  std::ifstream in(config);
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain one. Lines without '=' are skipped.
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    if (key == "default-server" && !value.empty()) return true;
    if ((key == "auto-connect-localhost" || key == "auto-connect-display") &&
        (value == "yes" || value == "true" || value == "on" || value == "1"))
      return true;
  }
  return false;
}

}  // namespace

SoundServerPlaces sound_server_places() {
  SoundServerPlaces places;
  places.pulse_server = env("PULSE_SERVER");
  // A PulseAudio server can publish its address on the X display, so a display alone may lead to
  // one.
  places.display = !env("DISPLAY").empty();
  std::string home = env("HOME");
  std::string config_home = env("XDG_CONFIG_HOME");
  if (config_home.empty() && !home.empty()) config_home = home + "/.config";

  if (std::string runtime = env("PULSE_RUNTIME_PATH"); !runtime.empty())
    places.sockets.push_back(fs::path(runtime) / "native");
  if (std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty())
    places.sockets.push_back(fs::path(runtime) / "pulse" / "native");
  places.sockets.push_back(fs::path("/run/user") / std::to_string(::getuid()) / "pulse" / "native");
  // Without a runtime directory the library keeps one under the configuration directory.
  if (!config_home.empty()) {
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(fs::path(config_home) / "pulse", ec)) {
      const std::string name = entry.path().filename().string();
      // "-runtime" has 8 characters, so something must precede it: "abc-runtime" passes, the bare
      // suffix does not.
      if (name.size() > 8 && name.ends_with("-runtime"))
        places.sockets.push_back(entry.path() / "native");
    }
  }
  places.sockets.push_back("/run/pulse/native");
  places.sockets.push_back("/var/run/pulse/native");

  if (std::string config = env("PULSE_CLIENTCONFIG"); !config.empty())
    places.configs.push_back(config);
  if (!config_home.empty())
    places.configs.push_back(fs::path(config_home) / "pulse" / "client.conf");
  if (!home.empty()) places.configs.push_back(fs::path(home) / ".pulse" / "client.conf");
  places.configs.push_back("/etc/pulse/client.conf");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/etc/pulse/client.conf.d", ec))
    if (entry.path().extension() == ".conf") places.configs.push_back(entry.path());
  return places;
}

std::string why_no_sound_server(const SoundServerPlaces& places) {
  // Either of these settles the answer before the file system is touched.
  if (!places.pulse_server.empty() || places.display) return {};
  for (const auto& socket : places.sockets)
    if (socket_at(socket)) return {};
  for (const auto& config : places.configs)
    if (names_a_server(config)) return {};
  return "there is no sound server (PULSE_SERVER is not set and no server's socket exists)";
}

}  // namespace halcyra::pc
