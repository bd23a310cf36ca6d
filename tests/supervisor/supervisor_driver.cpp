// Plays the host's part for the supervisor tests: makes the parts the host
// makes, in the host's order, then runs commands read line by line from
// standard input:
//   spawn | stop | flag (set shutting_down only, as a stop landing just before
//   a restart stores its handle) | env (whether the host's own environment holds
//   the token variable) | own-child (start a program the way the host opens a
//   link, outside the backend's tree, and print its pid) | ping | exit
// Each command is acknowledged with "[driver] ok <command>" on standard output;
// "exit" (or the end of input) takes everything down in order and returns.
#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/backend_process.h"
#include "core/backend_supervisor.h"
#include "core/child_process.h"
#include "core/ui_token.h"

extern char** environ;

namespace {

void acknowledge(const std::string& command) {
  std::printf("[driver] ok %s\n", command.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: supervisor_driver <token>\n", stderr);
    return 2;
  }
  halcyra::ChildProcessComponent children;
  halcyra::BackendProcess backend;
  const halcyra::UiTokenState token(argv[1]);
  {
    halcyra::BackendSupervisor supervisor(children, backend, token);
    std::string command;
    while (std::getline(std::cin, command) && command != "exit") {
      if (command == "spawn") {
        supervisor.spawn_backend();
      } else if (command == "stop") {
        supervisor.stop_backend();
      } else if (command == "flag") {
        backend.shutting_down.store(true);
      } else if (command == "env") {
        std::printf("[driver] token in host env: %s\n",
                    std::getenv(halcyra::kUiTokenVariable) ? "yes" : "no");
      } else if (command == "own-child") {
        pid_t pid = 0;
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "300";
        char* args[] = {sleep_path, seconds, nullptr};
        if (posix_spawn(&pid, sleep_path, nullptr, nullptr, args, environ) != 0) pid = -1;
        std::printf("[driver] own child %d\n", static_cast<int>(pid));
      } else if (command != "ping") {
        std::printf("[driver] unknown command %s\n", command.c_str());
        continue;
      }
      acknowledge(command);
    }
  }
  acknowledge("exit");
  return 0;
}
