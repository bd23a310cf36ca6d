// The backend's application-wide state: the most recently started child and the
// shutdown flag.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace halcyra {

class ChildHandle;

struct BackendProcess {
  BackendProcess();
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Held only to swap or take out the handle, never across a spawn, wait or log line.
  std::mutex child_mutex;
  std::unique_ptr<ChildHandle> child;
  // Set once by the stop, never cleared; read by the watchdog without a lock.
  std::atomic<bool> shutting_down{false};
};

}  // namespace halcyra
