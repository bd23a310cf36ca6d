// Windows body: the system-preferred generator, then the older advapi32 one.
// Both entry points are resolved at run time so no SDK header beyond the basic
// Win32 one is needed. Each byte is drawn from its own 4-byte request.
#include "core/os_random.h"

#include <windows.h>

namespace halcyra {
namespace {

using PreferredGen = long(__stdcall*)(void*, unsigned char*, unsigned long, unsigned long);
using LegacyGen = unsigned char(__stdcall*)(void*, unsigned long);
constexpr unsigned long kUseSystemPreferred = 0x00000002;

std::string last_error_text() {
  char buffer[512] = {};
  DWORD code = GetLastError();
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n')) buffer[--n] = '\0';
  return n > 0 ? std::string(buffer, n) : "random generator failed (" + std::to_string(code) + ")";
}

// An entry point of a system library, by name; nullptr when it is not there.
template <class Function>
Function entry_point(const char* library, const char* name) {
  FARPROC found = GetProcAddress(LoadLibraryA(library), name);
  // Through the generic function pointer type: the real signature is ours to name.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

bool draw4(unsigned char (&four)[4]) {
  static auto preferred = entry_point<PreferredGen>("bcrypt.dll", "BCryptGenRandom");
  if (preferred != nullptr && preferred(nullptr, four, 4, kUseSystemPreferred) >= 0) return true;
  static auto legacy = entry_point<LegacyGen>("advapi32.dll", "SystemFunction036");
  return legacy != nullptr && legacy(four, 4) != 0;
}

}  // namespace

bool fill_os_random(std::uint8_t* out, std::size_t size, std::string& error) {
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char four[4] = {};
    if (!draw4(four)) {
      error = last_error_text();
      return false;
    }
    out[i] = four[0];
  }
  return true;
}

}  // namespace halcyra
