// Fatal errors end the whole process at once: message to stderr, no unwinding,
// no backend stop, no retry. Any thread.
#pragma once

#include <string_view>

namespace halcyra {

[[noreturn]] void fatal_error(std::string_view message);

}  // namespace halcyra
