#include "run.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app_config.h"
#include "backend_process.h"
#include "backend_supervisor.h"
#include "child_process.h"
#include "fatal_error.h"
#include "running_copy_guard.h"
#include "shell.h"
#include "ui_token.h"

namespace halcyra {
namespace {

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  Window* window = app.get_window(std::string(kMainWindow.label));
  if (window == nullptr) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

}  // namespace

int run(const std::vector<std::string>& args) {
  std::string token = generate_ui_token();

  // The running-copy guard comes first: a second copy hands over to the
  // running one and ends here with status 0, before it has started anything.
  RunningCopyGuard guard{std::string(kAppIdentifier)};
  RunningCopyGuard::Role role{};
  std::string error;
  if (!guard.acquire({args, current_dir()}, role, error)) {
    fatal_error("error while running the Halcyra UI: " + error);
  }
  if (role == RunningCopyGuard::Role::handed_over) return 0;

  // Every part is made here, in this order, and given the parts it uses; they
  // are destroyed in the reverse order when run returns. The child-process
  // component starts the keeper, which the backend's tree will hang below.
  ChildProcessComponent children;
  const std::unique_ptr<Component> file_dialog = make_file_dialog_component();
  const std::unique_ptr<Component> url_opening = make_url_opening_component();
  BackendProcess backend;
  const UiTokenState token_state(std::move(token));
  // Files the user opens from the backend's desktop notifications are started from here.
  const std::unique_ptr<FileOpeningService> file_opening =
      make_file_opening_service(token_state, error);
  // Without it the backend opens such files itself (they then end with Halcyra).
  if (!file_opening) std::fprintf(stderr, "[host] %s\n", error.c_str());
  BackendSupervisor supervisor(children, backend, token_state,
                               file_opening ? file_opening->address() : std::string());

  AppSpec wiring;
  wiring.guard = &guard;
  wiring.on_second_instance = on_second_instance;
  wiring.components = {file_dialog.get(), url_opening.get()};
  wiring.command_handler = [&token_state](const std::string& command, const nlohmann::json&,
                                          Responder& respond) {
    if (command != "get_ui_token") return false;
    respond(CommandResult::success(get_ui_token(token_state)));
    return true;
  };
  wiring.setup = [&supervisor](App&) { supervisor.spawn_backend(); };
  wiring.window_listener = [&supervisor](Window&, WindowEvent event) {
    if (event == WindowEvent::close_requested) supervisor.stop_backend();
  };

  const std::unique_ptr<App> app = build_platform_app(std::move(wiring), error);
  if (!app) fatal_error("error while running the Halcyra UI: " + error);
  // The backend asks for the window when a phone rings this PC to find it.
  if (file_opening) file_opening->on_present([&app] { on_second_instance(*app, {}, {}); });

  return app->run([&supervisor](RunEvent event) {
    if (event == RunEvent::exit) supervisor.stop_backend();
  });
}

}  // namespace halcyra
