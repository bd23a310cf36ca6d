// Child-process component: spawning programs shipped beside the host, with their
// output delivered as events on the asynchronous runtime.
#pragma once

namespace halcyra {

class ChildHandle;

// Registered by the host at start-up; owns the asynchronous runtime's worker threads.
struct ChildProcessComponent {};

}  // namespace halcyra
