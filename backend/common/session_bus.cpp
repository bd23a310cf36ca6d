#include "common/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace halcyra {

std::optional<std::string> session_bus_address(std::string& why) {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  why = "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  return std::nullopt;
}

}  // namespace halcyra
