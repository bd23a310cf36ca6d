// Internal to the POSIX child-process and tree-kill bodies.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace halcyra::posix {

// Guards the set of children whose status the child-process facility collects
// itself; nobody else may collect those. Held across fork so a new child is
// listed before anyone can see it.
std::mutex& watched_children_mutex();
// Caller holds watched_children_mutex().
bool is_watched_child(pid_t pid);

// The host's direct children (every thread's), from /proc.
std::vector<pid_t> children_of(pid_t pid);

// Collects ended processes that were re-parented to the host from a child's
// tree (the host is their subreaper), leaving the facility's own children and
// anything in the host's own session alone. Any thread.
void reap_adopted_orphans();

}  // namespace halcyra::posix
