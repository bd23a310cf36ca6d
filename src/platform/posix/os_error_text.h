// The system's text for an errno value, as the host logs it.
#pragma once

#include <string>

namespace halcyra::posix {

// strerror's text followed by " (os error N)".
std::string os_error_text(int error);

}  // namespace halcyra::posix
