// The host's start-up routine.
#pragma once

namespace halcyra {

// Token, components, state, command handler, setup step and window listener,
// build, event loop. Never returns: the loop's end ends the process. Main thread.
[[noreturn]] void run();

}  // namespace halcyra
