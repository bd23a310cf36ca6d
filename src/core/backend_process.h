// The backend's state: the most recently started child and the shutdown flag.
// One instance, made by the host at start-up and given to the supervisor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/child_process.h"

namespace halcyra {

struct BackendProcess {
  BackendProcess() = default;
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Held only to swap or take out the handle, never across a spawn, wait or log line.
  std::mutex child_mutex;
  // The backend most recently started; kept after it ends until replaced or stopped.
  std::unique_ptr<ChildHandle> child;
  // Set once by the stop, never cleared; read by the watchdog without a lock.
  std::atomic<bool> shutting_down{false};
};

}  // namespace halcyra
