// Starting, watching, restarting and stopping halcyra-backend.
#pragma once

#include <utility>  // before Asio: g++ 12 needs it for the awaitable header

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/child_process.h"

namespace halcyra {

inline constexpr std::chrono::seconds BACKEND_RESTART_DELAY{2};
inline constexpr const char* kBackendProgram = "halcyra-backend";
inline constexpr const char* kUiTokenVariable = "HALCYRA_UI_TOKEN";

// Starts one backend and its watchdog. Failures are logged, never reported.
// Called on the main thread by the setup step and on a worker thread by a
// restart; blocks only for the spawn itself. Needs BackendProcess,
// UiTokenState and ChildProcessComponent registered.
void spawn_backend(const AppHandle& app);

// Forwards one backend's output and restarts it when it ends on its own.
// Runs detached on the event stream's executor; never blocks a thread.
boost::asio::awaitable<void> backend_watchdog(AppHandle app,
                                              std::shared_ptr<ChildEventStream> events);

// Ends supervision for good and kills the backend with every process it started.
// Main thread; blocks while the tree is killed; never fails; any number of
// calls is harmless (only the first with a backend logs anything).
void stop_backend(const AppHandle& app);

// Kills `pid` and its whole tree and logs the outcome. True when the tree is
// gone. `pid_is_ours` is false when the process has already ended and been
// collected (its id is then left alone). Blocks.
bool kill_backend_tree(std::uint32_t pid, bool pid_is_ours);

// Text of a failed tree kill's status: "exit code: N", or "exit code: 0x..."
// when the highest bit of the 32-bit code is set.
std::string format_tree_kill_status(std::uint32_t status);

}  // namespace halcyra
