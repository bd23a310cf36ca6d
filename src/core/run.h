// The host's start-up routine.
#pragma once

#include <string>
#include <vector>

namespace halcyra {

// Builds the host's parts, hands each the others it needs, runs the event loop
// and takes everything down again in the reverse order. Answers the process's
// exit status. Main thread, called once, before the process starts any thread.
int run(const std::vector<std::string>& args);

}  // namespace halcyra
