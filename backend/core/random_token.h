// Random lower-case hex text from the system's CSPRNG.
#pragma once

#include <cstddef>
#include <string>

namespace halcyra::core {

// `bytes` random bytes as 2*bytes hex characters; throws std::runtime_error
// if the system cannot supply randomness.
std::string random_hex(std::size_t bytes);

}  // namespace halcyra::core
