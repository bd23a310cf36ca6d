/*
 * Sends one message down a single route: shape checks first, then the host's own handler, then the
 * first component that lists the command. Each refusal answers and returns at once. Whoever
 * accepts the command takes over the duty to answer.
 */
#include "command_router.h"

#include <algorithm>

#include "permission_set.h"

namespace halcyra {

void CommandRouter::dispatch(const nlohmann::json& message, const std::string& window_label,
                             Responder respond) const {
  if (!message.is_object()) {
    respond(CommandResult::failure("invalid message: expected an object with \"cmd\""));
    return;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    respond(CommandResult::failure("invalid message: \"cmd\" must be a non-empty string"));
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  nlohmann::json args = nlohmann::json::object();
  if (auto found = message.find("args"); found != message.end() && !found->is_null()) {
    if (!found->is_object()) {
      respond(CommandResult::failure("invalid message: \"args\" must be an object"));
      return;
    }
    args = *found;
  }

  // The own handler runs without a permission check. If it returns false, it must leave `respond`
  // unused, because the code below still needs it.
  if (own_ && own_(name, args, respond)) return;

  for (Component* component : components_) {
    auto names = component->commands();
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // Checked only once a component has claimed the name, so an unknown command answers "not
    // found" even where nothing is granted.
    if (check_permission(name, window_label, args) != Permission::granted) {
      respond(CommandResult::failure(kNotPermitted));
      return;
    }
    component->invoke(name, args, std::move(respond));
    return;
  }
  respond(CommandResult::failure(kNotFound));
}

}  // namespace halcyra
