// The system's own text for a Windows error code, shared by the process bodies.
#pragma once

#include <windows.h>

#include <string>

namespace halcyra {

// The message for `error` in UTF-8, followed by " (os error N)".
std::string os_error_text(DWORD error);

}  // namespace halcyra
