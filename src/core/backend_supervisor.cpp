#include "core/backend_supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <string_view>

#include "core/child_process_text.h"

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

}  // namespace

std::string format_tree_kill_status(std::uint32_t status) {
  if ((status & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", status);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status);
}

BackendSupervisor::~BackendSupervisor() {
  stop_backend();
  std::unique_lock lock(watchdogs_mutex_);
  closing_ = true;
  // A watchdog in its restart delay would only find the flag set at its end.
  for (asio::steady_timer* delay : delays_) {
    asio::post(delay->get_executor(), [this, delay] {
      std::lock_guard still(watchdogs_mutex_);
      if (delays_.count(delay) != 0) delay->cancel();
    });
  }
  // The others end with the termination of the backend just killed.
  watchdogs_done_.wait(lock, [&] { return watchdogs_ == 0; });
}

void BackendSupervisor::watchdog_ended() {
  std::lock_guard lock(watchdogs_mutex_);
  --watchdogs_;
  watchdogs_done_.notify_all();
}

bool BackendSupervisor::kill_backend_tree(ChildHandle& handle) {
  const std::string id = std::to_string(handle.pid());
  // Logged before the backend's end reaches its watchdog.
  const TreeKillOutcome outcome = handle.kill_tree([&](const TreeKillOutcome& done) {
    if (!done.ran) {
      log_err("[sidecar] failed to run taskkill for pid " + id + ": " + done.error + "\n");
    } else if (done.status == 0) {
      log_out("[sidecar] backend tree killed (pid " + id + ")\n");
    } else {
      log_err("[sidecar] taskkill for pid " + id + " returned " +
              format_tree_kill_status(done.status) + ": " +
              decode_utf8_lossy(trim_ascii_space(done.diagnostics)) + "\n");
    }
  });
  return outcome.ran && outcome.status == 0;
}

void BackendSupervisor::end_backend(std::unique_ptr<ChildHandle> handle) {
  if (kill_backend_tree(*handle)) {
    handle.reset();
  } else {
    (void)ChildHandle::terminate(std::move(handle));
  }
}

void BackendSupervisor::spawn_backend() {
  const std::string token = token_.copy();
  auto command = children_.resolve_sidecar(kBackendProgram);
  if (!command) {
    log_err("[sidecar] failed to resolve backend sidecar: " + command.error + "\n");
    return;
  }
  // Only the backend's environment gets the token, never the host's own.
  command.value->env.emplace_back(kUiTokenVariable, token);
  if (!file_opener_.empty()) command.value->env.emplace_back(kFileOpenerVariable, file_opener_);
  auto spawned = children_.spawn(*command.value);
  if (!spawned) {
    log_err("[sidecar] failed to spawn backend sidecar: " + spawned.error + "\n");
    return;
  }
  auto handle = std::move(spawned.value->handle);
  auto events = std::move(spawned.value->events);
  log_out("[sidecar] backend started (pid " + std::to_string(handle->pid()) + ")\n");

  // A stop that came after the watchdog's last look at the flag has already
  // taken the slot out; storing now would leave this backend running past the
  // stop. The flag is stored before the stop takes this lock, so checking it
  // under the lock cannot miss such a stop.
  std::unique_ptr<ChildHandle> previous;
  std::unique_ptr<ChildHandle> too_late;
  {
    std::lock_guard lock(backend_.child_mutex);
    if (backend_.shutting_down.load()) {
      too_late = std::move(handle);
    } else {
      previous = std::move(backend_.child);
      backend_.child = std::move(handle);
    }
  }
  previous.reset();  // released, not killed
  {
    std::lock_guard lock(watchdogs_mutex_);
    ++watchdogs_;
  }
  auto executor = events->executor();
  asio::co_spawn(executor, backend_watchdog(std::move(events)),
                 [this](std::exception_ptr) { watchdog_ended(); });
  if (too_late) end_backend(std::move(too_late));
}

asio::awaitable<void> BackendSupervisor::backend_watchdog(
    std::shared_ptr<ChildEventStream> events) {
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

  if (backend_.shutting_down.load()) {
    log_out("[sidecar] backend stopped by app shutdown - not restarting\n");
    co_return;
  }
  log_err("[sidecar] backend CRASHED - watchdog restarting in " + delay_text() + "\n");
  asio::steady_timer delay(co_await asio::this_coro::executor, BACKEND_RESTART_DELAY);
  {
    std::lock_guard lock(watchdogs_mutex_);
    if (closing_) co_return;
    delays_.insert(&delay);
  }
  boost::system::error_code ec;
  co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(watchdogs_mutex_);
    delays_.erase(&delay);
  }
  if (ec) co_return;  // cut short: the host is ending
  if (backend_.shutting_down.load()) {
    log_out("[sidecar] app shut down during restart delay - not restarting\n");
    co_return;
  }
  spawn_backend();
}

void BackendSupervisor::stop_backend() {
  backend_.shutting_down.store(true);
  std::unique_ptr<ChildHandle> handle;
  {
    std::lock_guard lock(backend_.child_mutex);
    handle = std::move(backend_.child);
  }
  if (!handle) return;
  end_backend(std::move(handle));
}

}  // namespace halcyra
