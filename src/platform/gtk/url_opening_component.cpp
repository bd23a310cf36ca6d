// URL-opening component: hands permitted URLs to the system's default handler.
// The permission check has already run when invoke is reached.
#include <memory>

#include "core/permission_set.h"
#include "core/shell.h"
#include "gtk_shell.h"

namespace halcyra {
namespace {

// Answers each command through its responder: refusals at once from invoke, launches later from
// on_launched.
class UrlOpeningComponent final : public Component {
 public:
  std::vector<std::string> commands() const override {
    return {"open_external_url", "reveal_item_in_dir"};
  }

  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    if (command != "open_external_url") {
      respond(CommandResult::failure("not supported: " + command));
      return;
    }
    auto url = args.find("url");
    // A missing URL, a non-string one and one the rules refuse get the same answer. The type is
    // tested first because get_ref would throw on a non-string.
    if (url == args.end() || !url->is_string() ||
        !url_may_be_opened(url->get_ref<const std::string&>())) {
      respond(CommandResult::failure("not permitted"));
      return;
    }
    // An absent or null "with" means the default handler; any other value is refused rather than
    // ignored.
    if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
      respond(CommandResult::failure("opening with a named application is not supported"));
      return;
    }
    // The launch ends after invoke has returned, so the responder moves to the heap and travels as
    // the callback's data.
    auto* pending = new Responder(std::move(respond));
    g_app_info_launch_default_for_uri_async(url->get_ref<const std::string&>().c_str(), nullptr,
                                            nullptr, on_launched, pending);
  }

 private:
  static void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Takes ownership back, so the responder is freed on both the success and the failure path.
    std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
      (*respond)(CommandResult::success());
    } else {
      std::string message = error != nullptr ? error->message : "cannot open the URL";
      if (error != nullptr) g_error_free(error);
      (*respond)(CommandResult::failure(message));
    }
  }
};

}  // namespace

std::unique_ptr<Component> make_url_opening_component() {
  return std::make_unique<UrlOpeningComponent>();
}

}  // namespace halcyra
