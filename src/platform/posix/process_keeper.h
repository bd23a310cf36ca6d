// The keeper: a process forked from the host before the host starts any thread,
// which starts every child for the host and is the subreaper of all of them.
// Whatever a child starts, and whatever that starts in turn, stays below the
// keeper even after a double fork or setsid, because orphans are re-parented
// to the nearest subreaper. When the host ends, however it ends (a normal exit,
// SIGKILL, a crash), the keeper sees it through a pidfd of the host and the end
// of the control socket, kills everything below itself and exits. Programs the
// host starts itself (the web view's helpers, links opened in the browser) are
// not below the keeper and are never touched.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/keeper_protocol.h"

namespace halcyra::posix {

// The host's side of the keeper. Requests are serialised; any thread.
class KeeperLink {
 public:
  // Forks the keeper, which goes on with a copy of the host. Call it before the
  // host starts any thread of its own. Libraries may already run threads by
  // then (WebKit's allocator starts one while the executable loads); the
  // keeper is safe beside those because it only ever runs this unit's code and
  // the C library (whose allocator is made safe across fork), never a toolkit.
  // Nothing, with `error` set, when that fails.
  static std::unique_ptr<KeeperLink> start(std::string& error);
  ~KeeperLink();
  KeeperLink(const KeeperLink&) = delete;
  KeeperLink& operator=(const KeeperLink&) = delete;

  pid_t pid() const { return pid_; }
  // The socket on which the keeper reports the ends of children. The caller
  // takes it over (and closes it).
  int take_event_socket();

  // Sends one request and waits for its reply. Nothing when the keeper has gone.
  std::optional<keeper::Frame> call(keeper::Message type, std::string_view payload,
                                    const std::vector<int>& fds = {});

  // Tells the keeper to end: it kills whatever is still running below it and
  // exits. Blocks until it has. Later calls fail as if the keeper had gone.
  void close();

 private:
  KeeperLink(pid_t pid, int control, int events) : pid_(pid), control_(control), events_(events) {}

  std::mutex mutex_;
  pid_t pid_;
  int control_;
  int events_;
};

// The keeper's body: serves `control` and reports on `events` until `host` has
// gone, then ends everything below it. Never returns.
[[noreturn]] void run_keeper(int control, int events, pid_t host);

}  // namespace halcyra::posix
