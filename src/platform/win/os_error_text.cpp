// The system's own text for a Windows error code, as UTF-8.
#include "platform/win/os_error_text.h"

#include <string>

namespace halcyra {

std::string os_error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  // The system allocates the text, so the call takes the address of buffer and LocalFree has to
  // release it. Inserts are ignored because no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0) {
    // The first call only measures. The length excludes the terminator, so none ends up in text.
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr,
                        nullptr);
    LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text + " (os error " + std::to_string(error) + ")";
}

}  // namespace halcyra
