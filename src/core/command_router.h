// Routes one page message to the host's own handler or a component, after the
// permission check. Unknown names answer "not found", refused ones "not permitted".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_command.h"

namespace halcyra {

inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kNotPermitted = "not permitted";

class CommandRouter {
 public:
  CommandRouter(CommandHandler own, std::vector<Component*> components)
      : own_(std::move(own)), components_(std::move(components)) {}

  // `message` is what the page posted: {"cmd": "<name>", "args": {...}} (args optional).
  // Main thread.
  void dispatch(const nlohmann::json& message, const std::string& window_label,
                Responder respond) const;

 private:
  CommandHandler own_;
  std::vector<Component*> components_;
};

}  // namespace halcyra
