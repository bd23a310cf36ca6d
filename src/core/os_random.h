// The operating system's cryptographically secure random source.
// One body per platform; callers contain no platform switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halcyra {

// Fills `size` bytes at `out`. On failure returns false and puts the system's
// description of the failure into `error`. Any thread; may block briefly at boot
// until the kernel's pool is ready.
bool fill_os_random(std::uint8_t* out, std::size_t size, std::string& error);

}  // namespace halcyra
