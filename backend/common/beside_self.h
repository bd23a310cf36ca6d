// Programs and modules installed beside halcyra-backend's own executable (in the build tree and
// in the package alike), found from the executable's real path.
#pragma once

#include <string>
#include <string_view>

namespace halcyra {

// The path of `name` in the backend executable's directory; empty with `error` set when the
// executable's own path cannot be read.
std::string path_beside_self(std::string_view name, std::string& error);

}  // namespace halcyra
