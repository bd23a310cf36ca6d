// Ending a process together with every process it started. Portable interface;
// the bodies live in platform/posix (a native walk of the process tree) and
// platform/win (the system's tree-kill tool).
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

// Ends `pid` and all its descendants, including ones that changed process
// group or session or were re-parented on the way. `pid_is_ours` is false when
// the process has already ended and been collected: its id may then belong to
// someone else and is not signalled, but leftovers of its tree still are.
// Blocks until the tree is gone. Any thread.
TreeKillOutcome kill_process_tree(std::uint32_t pid, bool pid_is_ours);

}  // namespace halcyra
