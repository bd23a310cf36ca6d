// Plays the host's part for the supervisor tests: registers the state the host
// registers, then runs commands read line by line from standard input:
//   spawn | stop | flag (set shutting_down only, as a stop landing just before
//   a restart stores its handle) | env (whether the host's own environment holds
//   the token variable) | ping | exit
// Each command is acknowledged with "[driver] ok <command>" on standard output.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/app_handle.h"
#include "core/backend_process.h"
#include "core/backend_supervisor.h"
#include "core/child_process.h"
#include "core/ui_token.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: supervisor_driver <token>\n", stderr);
    return 2;
  }
  halcyra::AppHandle app;
  app.manage<halcyra::ChildProcessComponent>();
  app.manage<halcyra::BackendProcess>();
  app.manage<halcyra::UiTokenState>(argv[1]);

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "spawn") {
      halcyra::spawn_backend(app);
    } else if (command == "stop") {
      halcyra::stop_backend(app);
    } else if (command == "flag") {
      app.state<halcyra::BackendProcess>().shutting_down.store(true);
    } else if (command == "env") {
      std::printf("[driver] token in host env: %s\n",
                  std::getenv(halcyra::kUiTokenVariable) ? "yes" : "no");
    } else if (command == "exit") {
      halcyra::stop_backend(app);
      std::printf("[driver] ok exit\n");
      break;
    } else if (command != "ping") {
      std::printf("[driver] unknown command %s\n", command.c_str());
      continue;
    }
    std::printf("[driver] ok %s\n", command.c_str());
    std::fflush(stdout);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached watchdogs keep the application state alive; the host likewise
  // ends without tearing it down.
  std::_Exit(0);
}
