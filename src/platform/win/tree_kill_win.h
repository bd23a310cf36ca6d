// The system's tree-kill tool, shared by the Windows process bodies.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/tree_kill.h"

namespace halcyra {

// Runs "taskkill /F /T /PID <pid>" from the system directory with no console
// window and waits for it: whether it ran, its exit status and its standard
// error. Any thread; blocks.
TreeKillOutcome run_taskkill(std::uint32_t pid);

}  // namespace halcyra
