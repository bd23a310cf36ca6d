// The body of halcyra-keeper, the small program the host starts first. It
// starts every child for the host and is the subreaper of all of them:
// whatever a child starts, and whatever that starts in turn, stays below the
// keeper even after a double fork or setsid, because orphans are re-parented
// to the nearest subreaper. When the host ends, however it ends (a normal exit,
// SIGKILL, a crash), the keeper sees it through a pidfd of the host and the end
// of the control socket, kills everything below itself and exits. Programs the
// host starts itself (the web view's helpers, links opened in the browser) are
// not below the keeper and are never touched.
#pragma once

#include <sys/types.h>

namespace halcyra::posix {

// Serves `control` and reports on `events` (the keeper's ends of the two
// sockets of platform/posix/keeper_protocol.h) until `host`, the parent, has
// gone, then ends everything below the keeper. Never returns.
[[noreturn]] void run_keeper(int control, int events, pid_t host);

}  // namespace halcyra::posix
