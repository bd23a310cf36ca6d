/*
 * Walks the process tree by reading text files under /proc. A subtree is built breadth first from
 * the per-thread lists of children, and a process's state comes from its stat line. Nothing is
 * locked, so processes may come and go during a walk, and an entry that cannot be opened counts as
 * absent.
 */
#include "platform/posix/process_table.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace halcyra::posix {

namespace {

template <class Visit>
void for_each_entry(const std::string& dir, Visit visit) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return;
  while (dirent* entry = readdir(handle)) {
    // Skips "." and "..", which are not thread ids.
    if (entry->d_name[0] != '.') visit(entry->d_name);
  }
  closedir(handle);
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> result;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for_each_entry(task_dir, [&](const char* tid) {
    std::ifstream file(task_dir + "/" + tid + "/children");
    pid_t child;
    while (file >> child) result.push_back(child);
  });
  return result;
}

std::vector<pid_t> subtree_of(pid_t root) {
  std::vector<pid_t> result;
  // An ended root that still lists children is kept, so that they are found.
  if (has_ended(root) && children_of(root).empty()) return result;
  result.push_back(root);
  // The list is also the queue: children are appended while it is walked. The index stays valid
  // when push_back moves the storage, as an iterator would not.
  for (std::size_t i = 0; i < result.size(); ++i) {
    for (pid_t child : children_of(result[i])) result.push_back(child);
  }
  return result;
}

bool has_ended(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return true;
  // The command name may hold spaces and parentheses: the state follows the last ')'.
  const auto close = text.rfind(')');
  // In "7 (a b) S 1" the last ')' is at index 6 and the state at index 8. A line too short to hold
  // a state counts as ended.
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace halcyra::posix
