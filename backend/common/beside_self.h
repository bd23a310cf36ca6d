// Programs and modules installed beside halcyra-backend's own executable (in the build tree and
// in the package alike), found from the executable's real path.
#pragma once

#include <string>
#include <string_view>

namespace halcyra {

// The path of `name` in the backend executable's directory; empty with `error` set when the
// executable's own path cannot be read.
std::string path_beside_self(std::string_view name, std::string& error);

// Loads the module `name` (a shared object beside the executable) that holds a part with heavy
// libraries of its own, so that they are mapped only once the part can work. Never unloaded:
// toolkits and GLib cannot be taken out of a process once they ran. Null with `error` set, in
// words about the `what` module ("the clipboard module could not be loaded (...)").
void* load_module_beside_self(std::string_view name, std::string_view what, std::string& error);

// The address of `symbol` in a loaded module; null when it has none.
void* module_symbol(void* module, const char* symbol);

// The entry point `symbol` of a module, as the function type F; null when it has none.
template <typename F>
F module_entry(void* module, const char* symbol) {
  return reinterpret_cast<F>(module_symbol(module, symbol));
}

}  // namespace halcyra
