/*
 * Joins the system's text for an error number with the number itself.
 */
#include "platform/posix/os_error_text.h"

#include <cstring>

namespace halcyra::posix {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace halcyra::posix
