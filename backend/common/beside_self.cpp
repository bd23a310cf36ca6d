#include "common/beside_self.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace halcyra {

std::string path_beside_self(std::string_view name, std::string& error) {
  std::string exe(PATH_MAX, '\0');
  ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= exe.size()) {
    error = std::string("cannot read the backend's own path: ") +
            std::strerror(length < 0 ? errno : ENAMETOOLONG);
    return {};
  }
  exe.resize(static_cast<std::size_t>(length));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) {
    error = "cannot tell the backend's directory from " + exe;
    return {};
  }
  return exe.substr(0, slash + 1) + std::string(name);
}

}  // namespace halcyra
