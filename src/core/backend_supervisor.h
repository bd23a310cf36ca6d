// Starting, watching, restarting and stopping halcyra-backend.
#pragma once

#include <utility>  // before Asio: g++ 12 needs it for the awaitable header

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/backend_process.h"
#include "core/child_process.h"
#include "core/file_open_request.h"
#include "core/ui_token.h"

namespace halcyra {

inline constexpr std::chrono::seconds BACKEND_RESTART_DELAY{2};
inline constexpr const char* kBackendProgram = "halcyra-backend";
inline constexpr const char* kUiTokenVariable = "HALCYRA_UI_TOKEN";

// The parts it is given must outlive it. Destroying it stops the backend for
// good and waits until every watchdog has ended (a restart delay is cut short).
class BackendSupervisor {
 public:
  // `file_opener`: the host's file-opening socket, handed to the backend (empty: none).
  BackendSupervisor(ChildProcessComponent& children, BackendProcess& backend,
                    const UiTokenState& token, std::string file_opener = {})
      : children_(children),
        backend_(backend),
        token_(token),
        file_opener_(std::move(file_opener)) {}
  ~BackendSupervisor();
  BackendSupervisor(const BackendSupervisor&) = delete;
  BackendSupervisor& operator=(const BackendSupervisor&) = delete;

  // Starts one backend and its watchdog. Failures are logged, never reported.
  // Called on the main thread by the setup step and on a worker thread by a
  // restart; blocks only for the spawn itself.
  void spawn_backend();

  // Ends supervision for good and kills the backend with every process it
  // started. Main thread; blocks while the tree is killed; never fails; any
  // number of calls is harmless (only the first with a backend logs anything).
  void stop_backend();

  // Kills the child's whole tree and logs the outcome. True when the tree is gone.
  static bool kill_backend_tree(ChildHandle& handle);

 private:
  // Forwards one backend's output and restarts it when it ends on its own.
  // Runs on the event stream's executor; never blocks a thread.
  boost::asio::awaitable<void> backend_watchdog(std::shared_ptr<ChildEventStream> events);
  // Ends a backend whose handle has been taken out of BackendProcess.
  static void end_backend(std::unique_ptr<ChildHandle> handle);
  void watchdog_ended();

  ChildProcessComponent& children_;
  BackendProcess& backend_;
  const UiTokenState& token_;
  const std::string file_opener_;

  // Watchdogs still running, and the restart delays they are waiting in.
  std::mutex watchdogs_mutex_;
  std::condition_variable watchdogs_done_;
  int watchdogs_ = 0;
  bool closing_ = false;
  std::unordered_set<boost::asio::steady_timer*> delays_;
};

// Text of a failed tree kill's status: "exit code: N", or "exit code: 0x..."
// when the highest bit of the 32-bit code is set.
std::string format_tree_kill_status(std::uint32_t status);

}  // namespace halcyra
