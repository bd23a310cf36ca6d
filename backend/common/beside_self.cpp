/*
 * Turns a bare file name into a path in the running executable's own directory and loads shared
 * objects from there. The directory comes from the /proc/self/exe link, so neither the working
 * directory nor PATH matters. A failure comes back as an empty path or a null handle with the
 * reason in `error`, which stays untouched on success.
 */
#include "common/beside_self.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace halcyra {

std::string path_beside_self(std::string_view name, std::string& error) {
  std::string exe(PATH_MAX, '\0');
  ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink does not report truncation: a result that fills the whole buffer may have been cut,
  // so it is refused too, with ENAMETOOLONG because errno is not set then.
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

void* load_module_beside_self(std::string_view name, std::string_view what, std::string& error) {
  std::string where;
  std::string path = path_beside_self(name, where);
  if (path.empty()) {
    error = "the " + std::string(what) + " module cannot be found: " + where;
    return nullptr;
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    const char* why = ::dlerror();
    error = "the " + std::string(what) + " module could not be loaded (" + (why ? why : path) + ")";
  }
  return module;
}

void* module_symbol(void* module, const char* symbol) { return ::dlsym(module, symbol); }

std::string module_from_another_build(std::string_view what, std::string_view file) {
  return "the " + std::string(what) + " module " + std::string(file) +
         " is not the one this backend was built with";
}

}  // namespace halcyra
