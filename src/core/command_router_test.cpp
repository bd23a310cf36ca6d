/*
 * Checks which route a message takes and that it gets a single answer. Each table row goes through
 * a router built from a small own handler, which knows one command, and a component that records
 * its calls. Both answer before dispatch() returns, so the results can be read straight
 * afterwards. The permission rules are the real ones, so the expected outcomes depend on what the
 * "main" window is granted.
 */
#include "command_router.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// A component that records what reached it.
class RecordingComponent final : public Component {
 public:
  std::vector<std::string> commands() const override {
    return {"show_open_dialog", "show_ask_dialog", "open_external_url"};
  }
  // Echoes the arguments as a success, so a refusal seen by a test must come from the router.
  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    invoked.push_back(command);
    respond(CommandResult::success(args));
  }
  std::vector<std::string> invoked;
};

struct RouteCase {
  const char* name;
  nlohmann::json message;
  bool ok;
  const char* error;  // prefix of the expected error
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, AnswersEachMessageOnce) {
  const RouteCase& c = GetParam();
  RecordingComponent component;
  CommandRouter router(
      [](const std::string& cmd, const nlohmann::json&, Responder& respond) {
        // Returning false without touching `respond` passes the command on to the components.
        if (cmd != "get_ui_token") return false;
        respond(CommandResult::success("token"));
        return true;
      },
      {&component});
  int answers = 0;
  CommandResult result;
  // The callback refers to locals, which works because the answer arrives during the call.
  // Counting, rather than setting a flag, also catches a second answer.
  router.dispatch(c.message, "main", [&](CommandResult r) {
    ++answers;
    result = std::move(r);
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(result.ok, c.ok) << result.error;
  if (!c.ok) {
    // With position 0, rfind can match only at the very start, which makes this a prefix test:
    // "invalid message" matches each of the longer shape errors.
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
    // A refused message must not reach the component at all, whatever answer it gets.
    EXPECT_TRUE(component.invoked.empty());
  }
}

using nlohmann::json;
// show_ask_dialog is listed by the component but not granted, so it is "not permitted";
// delete_everything is listed nowhere, so it is "not found". The url rows show that a grant can
// depend on the arguments. Names must match exactly, so a trailing space or other case is unknown.
// Row names become test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    testing::Values(
        RouteCase{"own", json{{"cmd", "get_ui_token"}}, true, ""},
        RouteCase{"own_with_args", json{{"cmd", "get_ui_token"}, {"args", json::object()}}, true,
                  ""},
        RouteCase{"granted",
                  json{{"cmd", "show_open_dialog"}, {"args", {{"options", json::object()}}}}, true,
                  ""},
        RouteCase{"url_ok", json{{"cmd", "open_external_url"}, {"args", {{"url", "https://a"}}}},
                  true, ""},
        RouteCase{"url_refused",
                  json{{"cmd", "open_external_url"}, {"args", {{"url", "file:///"}}}}, false,
                  "not permitted"},
        RouteCase{"url_missing", json{{"cmd", "open_external_url"}}, false, "not permitted"},
        RouteCase{"not_granted", json{{"cmd", "show_ask_dialog"}}, false, "not permitted"},
        RouteCase{"unknown", json{{"cmd", "delete_everything"}}, false, "not found"},
        RouteCase{"case_differs", json{{"cmd", "GET_UI_TOKEN"}}, false, "not found"},
        RouteCase{"prefix_only", json{{"cmd", "get_ui_token "}}, false, "not found"},
        RouteCase{"not_object", json("get_ui_token"), false, "invalid message"},
        RouteCase{"null", json(nullptr), false, "invalid message"},
        RouteCase{"no_cmd", json{{"args", json::object()}}, false, "invalid message"},
        RouteCase{"cmd_number", json{{"cmd", 7}}, false, "invalid message"},
        RouteCase{"cmd_empty", json{{"cmd", ""}}, false, "invalid message"},
        RouteCase{"args_array", json{{"cmd", "get_ui_token"}, {"args", json::array()}}, false,
                  "invalid message"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// The command is one that the table shows as granted to "main", so only the window label can cause
// the refusal. The null own handler also covers the router's check for an empty one.
TEST(Routing, OtherWindowsHoldNoGrants) {
  RecordingComponent component;
  CommandRouter router(nullptr, {&component});
  CommandResult result;
  router.dispatch(nlohmann::json{{"cmd", "show_open_dialog"}}, "other",
                  [&](CommandResult r) { result = std::move(r); });
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "not permitted");
}

}  // namespace
}  // namespace halcyra
