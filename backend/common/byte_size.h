// Byte counts for people, the way the page shows them: "512 B", "1.5 KB", "20.0 MB",
// "3.2 GB" (units of 1024; the unit from the unrounded count, one decimal).
#pragma once

#include <cstdint>
#include <string>

namespace halcyra {

std::string format_byte_size(std::uint64_t bytes);

}  // namespace halcyra
