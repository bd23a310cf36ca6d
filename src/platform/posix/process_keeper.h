// The host's side of its keeper: the small program halcyra-keeper
// (platform/posix/keeper.h), which starts every child for the host, is the
// subreaper of all of them and kills them all when the host ends, however it
// ends.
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
  // Starts the keeper program `program` as a child of this process. Nothing,
  // with `error` set, when that fails. Any thread.
  static std::unique_ptr<KeeperLink> start(const std::string& program, std::string& error);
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

}  // namespace halcyra::posix
