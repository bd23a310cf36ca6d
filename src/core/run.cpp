#include "run.h"

#include <cstdlib>
#include <string>

#include "app_builder.h"
#include "app_config.h"
#include "backend_process.h"
#include "backend_supervisor.h"
#include "child_process.h"
#include "fatal_error.h"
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

bool handle_own_command(const AppHandle& app, const std::string& command, const nlohmann::json&,
                        Responder& respond) {
  if (command != "get_ui_token") return false;
  std::string token;
  if (!get_ui_token(app, token)) {
    respond(CommandResult::failure("UI access token state is missing"));
    return true;
  }
  respond(CommandResult::success(std::move(token)));
  return true;
}

}  // namespace

void run() {
  std::string token = generate_ui_token();

  AppBuilder builder;
  builder.running_copy_guard(std::string(kAppIdentifier), on_second_instance)
      .manage<ChildProcessComponent>()
      .component(make_file_dialog_component())
      .component(make_url_opening_component())
      .manage<BackendProcess>()
      .manage<UiTokenState>(std::move(token))
      .invoke_handler(handle_own_command)
      .setup([](App& app) { spawn_backend(app.handle()); })
      .on_window_event([](Window& window, WindowEvent event) {
        if (event == WindowEvent::close_requested) stop_backend(window.app_handle());
      });
  token.clear();

  std::string error;
  std::unique_ptr<App> app = builder.build(error);
  if (!app) fatal_error("error while running the Halcyra UI: " + error);

  app->run([](const AppHandle& handle, RunEvent event) {
    if (event == RunEvent::exit) stop_backend(handle);
  });
  std::abort();  // run ends the process; never reached
}

}  // namespace halcyra
