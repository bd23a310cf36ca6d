#include "core/backend_supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <string_view>

#include "core/backend_process.h"
#include "core/child_process_text.h"
#include "core/tree_kill.h"
#include "core/ui_token.h"

namespace asio = boost::asio;

namespace halcyra {

namespace {

// One write per log line, flushed, so lines from several threads never mix
// and reach a pipe at once.
void log_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
void log_out(std::string_view text) { log_to(stdout, text); }
void log_err(std::string_view text) { log_to(stderr, text); }

std::string delay_text() { return std::to_string(BACKEND_RESTART_DELAY.count()) + "s"; }

// Ends a backend whose handle has been taken out of BackendProcess: the whole
// tree, or the backend alone when that fails.
void end_backend(std::unique_ptr<ChildHandle> handle) {
  bool killed = false;
  const std::uint32_t pid = handle->pid();
  handle->with_pid_held([&](bool ours) { killed = kill_backend_tree(pid, ours); });
  if (killed) {
    handle.reset();
  } else {
    (void)ChildHandle::terminate(std::move(handle));
  }
}

}  // namespace

std::string format_tree_kill_status(std::uint32_t status) {
  if ((status & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", status);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status);
}

bool kill_backend_tree(std::uint32_t pid, bool pid_is_ours) {
  const TreeKillOutcome outcome = kill_process_tree(pid, pid_is_ours);
  const std::string id = std::to_string(pid);
  if (!outcome.ran) {
    log_err("[sidecar] failed to run taskkill for pid " + id + ": " + outcome.error + "\n");
    return false;
  }
  if (outcome.status == 0) {
    log_out("[sidecar] backend tree killed (pid " + id + ")\n");
    return true;
  }
  log_err("[sidecar] taskkill for pid " + id + " returned " +
          format_tree_kill_status(outcome.status) + ": " +
          decode_utf8_lossy(trim_ascii_space(outcome.diagnostics)) + "\n");
  return false;
}

void spawn_backend(const AppHandle& app) {
  const std::string token = app.state<UiTokenState>().copy();
  auto& children = app.state<ChildProcessComponent>();
  auto& backend = app.state<BackendProcess>();

  auto command = children.resolve_sidecar(kBackendProgram);
  if (!command) {
    log_err("[sidecar] failed to resolve backend sidecar: " + command.error + "\n");
    return;
  }
  // Only the backend's environment gets the token, never the host's own.
  command.value->env.emplace_back(kUiTokenVariable, token);
  auto spawned = children.spawn(*command.value);
  if (!spawned) {
    log_err("[sidecar] failed to spawn backend sidecar: " + spawned.error + "\n");
    return;
  }
  auto handle = std::move(spawned.value->handle);
  auto events = std::move(spawned.value->events);
  log_out("[sidecar] backend started (pid " + std::to_string(handle->pid()) + ")\n");

  // A stop that came after the watchdog's last look at the flag has already
  // taken the slot out; storing now would leave this backend running past the
  // host. The flag is stored before the stop takes this lock, so checking it
  // under the lock cannot miss such a stop.
  std::unique_ptr<ChildHandle> previous;
  std::unique_ptr<ChildHandle> too_late;
  {
    std::lock_guard lock(backend.child_mutex);
    if (backend.shutting_down.load()) {
      too_late = std::move(handle);
    } else {
      previous = std::move(backend.child);
      backend.child = std::move(handle);
    }
  }
  previous.reset();  // released, not killed
  asio::co_spawn(events->executor(), backend_watchdog(app, events), asio::detached);
  if (too_late) end_backend(std::move(too_late));
}

asio::awaitable<void> backend_watchdog(AppHandle app, std::shared_ptr<ChildEventStream> events) {
  for (;;) {
    auto event = co_await events->next();
    if (!event) break;
    if (event->kind == ChildEvent::Kind::stdout_line) {
      log_out("[backend] " + decode_utf8_lossy(event->bytes));
    } else if (event->kind == ChildEvent::Kind::stderr_line) {
      log_err("[backend] " + decode_utf8_lossy(event->bytes));
    } else if (event->kind == ChildEvent::Kind::terminated) {
      log_err("[sidecar] backend terminated: " +
              (event->exit_code ? "Some(" + std::to_string(*event->exit_code) + ")"
                                : std::string("None")) +
              "\n");
      break;
    }
    // Error reports are dropped: reading goes on until the end.
  }

  auto& backend = app.state<BackendProcess>();
  if (backend.shutting_down.load()) {
    log_out("[sidecar] backend stopped by app shutdown - not restarting\n");
    co_return;
  }
  log_err("[sidecar] backend CRASHED - watchdog restarting in " + delay_text() + "\n");
  asio::steady_timer delay(co_await asio::this_coro::executor, BACKEND_RESTART_DELAY);
  boost::system::error_code ec;
  co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the runtime is shutting down with the host
  if (backend.shutting_down.load()) {
    log_out("[sidecar] app shut down during restart delay - not restarting\n");
    co_return;
  }
  spawn_backend(app);
}

void stop_backend(const AppHandle& app) {
  auto& backend = app.state<BackendProcess>();
  backend.shutting_down.store(true);
  std::unique_ptr<ChildHandle> handle;
  {
    std::lock_guard lock(backend.child_mutex);
    handle = std::move(backend.child);
  }
  if (!handle) return;
  end_backend(std::move(handle));
}

}  // namespace halcyra
