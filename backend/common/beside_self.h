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

// Why the `what` module in `file` cannot be used although it loaded: it lacks an entry point or
// refuses this backend's interface version.
std::string module_from_another_build(std::string_view what, std::string_view file);

// Loads the module `file` and finds its entry point `symbol` as the function type F; null with
// `error` set when either fails.
template <typename F>
F load_module_entry(std::string_view file, std::string_view what, const char* symbol,
                    std::string& error) {
  void* module = load_module_beside_self(file, what, error);
  if (!module) return nullptr;
  auto entry = module_entry<F>(module, symbol);
  if (!entry) error = module_from_another_build(what, file);
  return entry;
}

}  // namespace halcyra

// What a module exports: its C entry points, the only symbols it shows.
#define HALCYRA_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
