// The small application-shell interface the host core is written against. One
// toolkit body implements it (platform/gtk); the core never includes a toolkit.
// Everything here runs on the main thread unless said otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_command.h"
#include "running_copy_guard.h"
#include "ui_token.h"

namespace halcyra {

enum class WindowEvent { close_requested, other };
enum class RunEvent { ready, exit };

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Each may fail; callers ignore the result.
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  // Asks the window to close the way the user's close button does.
  virtual void request_close() = 0;
};

class App;

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupStep = std::function<void(App&)>;
using WindowEventListener = std::function<void(Window&, WindowEvent)>;
using RunEventHandler = std::function<void(RunEvent)>;

class App {
 public:
  virtual ~App() = default;
  // The window with this label that holds a web view, if any.
  virtual Window* get_window(const std::string& label) = 0;
  // Drives the event loop until the application exits, then answers the exit
  // status for the process.
  virtual int run(RunEventHandler on_event) = 0;
};

// What the toolkit body builds the application from. Everything it points to
// belongs to the caller and outlives the application.
struct AppSpec {
  RunningCopyGuard* guard = nullptr;
  SecondInstanceHandler on_second_instance;
  std::vector<Component*> components;
  CommandHandler command_handler;
  SetupStep setup;
  WindowEventListener window_listener;
};

// Toolkit body: checks that the toolkit can start and returns the application,
// or nullptr with `error` describing why not. Windows are made when the loop runs.
std::unique_ptr<App> build_platform_app(AppSpec spec, std::string& error);
// Toolkit body: the native file-open dialog.
std::unique_ptr<Component> make_file_dialog_component();
// Toolkit body: opening URLs with the system's default handler.
std::unique_ptr<Component> make_url_opening_component();

// Where the backend asks the host to open a file for the user (see core/file_open_request.h).
// Served on the main loop while it exists; `token` must outlive it.
class FileOpeningService {
 public:
  virtual ~FileOpeningService() = default;
  // The socket's path, for the backend's environment.
  virtual std::string address() const = 0;
  // What a present request does (core/file_open_request.h); called on the main loop.
  virtual void on_present(std::function<void()> present) = 0;
};
// Toolkit body: nullptr with `error` set when the socket cannot be made.
std::unique_ptr<FileOpeningService> make_file_opening_service(const UiTokenState& token,
                                                              std::string& error);

}  // namespace halcyra
