// Reading the process table from /proc. Any thread.
#pragma once

#include <sys/types.h>

#include <vector>

namespace halcyra::posix {

// The direct children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid);
// `root` and all its descendants, `root` first. Empty when `root` is gone.
std::vector<pid_t> subtree_of(pid_t root);
// True once `pid` has ended: gone, or a zombie waiting to be collected.
bool has_ended(pid_t pid);

}  // namespace halcyra::posix
