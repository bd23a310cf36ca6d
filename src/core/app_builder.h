// Assembles the application in the order start-up registers things, then builds
// it; the running-copy guard decides at build time whether this copy goes on.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "shell.h"

namespace halcyra {

class AppBuilder {
 public:
  AppBuilder& running_copy_guard(std::string identifier, SecondInstanceHandler handler);
  AppBuilder& component(std::unique_ptr<Component> component);
  template <class T, class... Args>
  AppBuilder& manage(Args&&... args) {
    spec_.handle.manage<T>(std::forward<Args>(args)...);
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupStep step);
  AppBuilder& on_window_event(WindowEventListener listener);

  // A second copy hands over and ends here with status 0. Otherwise the built
  // application, or nullptr with `error` set.
  std::unique_ptr<App> build(std::string& error);

 private:
  AppSpec spec_;
  std::string guard_identifier_;
};

}  // namespace halcyra
