/*
 * Gathers the parts of an AppSpec through chained setters, then build turns them into an App.
 * Setters for a single value replace an earlier one, while components add up in call order.
 * remember_process_args has to run before build, because the handover to a running copy carries
 * those arguments. build moves the spec out, so call it once per builder.
 */
#include "app_builder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace halcyra {
namespace {

std::vector<std::string> g_args;

std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

}  // namespace

void remember_process_args(int argc, char** argv) { g_args.assign(argv, argv + argc); }
const std::vector<std::string>& process_args() { return g_args; }

AppBuilder& AppBuilder::running_copy_guard(std::string identifier, SecondInstanceHandler handler) {
  guard_identifier_ = std::move(identifier);
  spec_.on_second_instance = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::component(std::unique_ptr<Component> component) {
  spec_.components.push_back(std::move(component));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  spec_.command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  spec_.setup = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
  spec_.window_listener = std::move(listener);
  return *this;
}

std::unique_ptr<App> AppBuilder::build(std::string& error) {
  if (!guard_identifier_.empty()) {
    auto guard = std::make_unique<RunningCopyGuard>(guard_identifier_);
    RunningCopyGuard::Role role{};
    Handover handover{process_args(), current_dir()};
    if (!guard->acquire(handover, role, error)) return nullptr;
    if (role == RunningCopyGuard::Role::handed_over) {
      // The child-process runtime's threads already run: no static destructors.
      std::fflush(stdout);
      std::fflush(stderr);
      // _Exit does not flush stdio buffers, so output still held there would be lost without the
      // two flushes before it.
      std::_Exit(0);
    }
    // The spec takes over the guard, which would otherwise be destroyed at the end of this block.
    spec_.guard = std::move(guard);
  }
  return build_platform_app(std::move(spec_), error);
}

}  // namespace halcyra
