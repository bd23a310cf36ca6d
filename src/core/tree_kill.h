// What ending a process tree reported. The mechanism is the platform's: a
// keeper process on Linux, the system's tree-kill tool on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace halcyra {

struct TreeKillOutcome {
  // False when the mechanism could not be run at all; `error` says why.
  bool ran = false;
  std::string error;
  // When it ran: 0 when the whole tree was ended, otherwise a failure code.
  std::uint32_t status = 0;
  // When it ran: what the mechanism reported besides its status (raw bytes).
  std::string diagnostics;
};

}  // namespace halcyra
