// Child processes of a C++ test: started so they die with the test, stopped with a check
// that none of their process tree is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halcyra::test {

using Environment = std::map<std::string, std::string>;

// The environment a child may inherit from the test (PATH, locale, sanitizer options), with the
// adb stand-in (tests/harness/adb_stand_in.mjs) first on PATH; everything else is given
// explicitly.
Environment inherited_environment();

// A fresh private directory under the system temp dir.
std::filesystem::path make_temp_dir(const std::string& prefix);

// The program CTest names in `variable`, else the path the build compiled in.
std::string program_path(const char* variable, const char* built_in);

struct SpawnOptions {
  std::filesystem::path output;  // stdout and stderr appended here, unless piped
  bool pipe_stdin = false;
  bool pipe_stdout = false;
};

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;  // non-blocking
};

// Starts `argv[0]` with exactly `env`; it is killed if the test process dies.
Spawned spawn_child(const std::vector<std::string>& argv, const Environment& env,
                    const SpawnOptions& options);

// Every live descendant of `pid`.
std::vector<pid_t> descendants(pid_t pid);

// Reaps `pid` within `timeout`: its exit status as the shell shows it (128 + signal when
// killed), or -1 when it has not ended.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// Ends `pid`: SIGTERM (unless the caller has already asked it to end), SIGKILL after
// `grace`. Then checks that its descendants, taken before, are gone within `settle`; any
// left are killed and reported as a test failure naming `label`. Returns the exit status.
int stop_child(pid_t pid, const std::string& label, bool send_term = true,
               std::chrono::milliseconds grace = std::chrono::seconds(10),
               std::chrono::milliseconds settle = std::chrono::seconds(10));

}  // namespace halcyra::test
