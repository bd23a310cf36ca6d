// Page -> host commands: the message shape, the answer and the component interface.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halcyra {

// The answer to one command: a JSON value (null for "nothing") or an error text.
struct CommandResult {
  bool ok = true;
  nlohmann::json value;
  std::string error;

  static CommandResult success(nlohmann::json v = nullptr) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string message) { return {false, nullptr, std::move(message)}; }
};

// Called exactly once per command, on the main thread, possibly later (dialogs).
using Responder = std::function<void(CommandResult)>;

// A shell component that offers commands to the page. Main thread only.
class Component {
 public:
  virtual ~Component() = default;
  // Every command name the component knows, granted or not.
  virtual std::vector<std::string> commands() const = 0;
  // Runs a command that passed the permission check.
  virtual void invoke(const std::string& command, const nlohmann::json& args,
                      Responder respond) = 0;
};

// The host's own handler: answers and returns true, or declines with false.
using CommandHandler =
    std::function<bool(const std::string& command, const nlohmann::json& args, Responder& respond)>;

}  // namespace halcyra
