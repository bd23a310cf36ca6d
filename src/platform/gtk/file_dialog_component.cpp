// File-dialog component: the native open dialog, one file, no folders.
#include <memory>

#include "core/shell.h"
#include "gtk_shell.h"

namespace halcyra {
namespace {

// Optional boolean member; false when absent. Returns false on a wrong type.
bool read_flag(const nlohmann::json& options, const char* name, bool& value) {
  value = false;
  auto found = options.find(name);
  // An explicit null counts as absent, so the flag stays false and the call succeeds.
  if (found == options.end() || found->is_null()) return true;
  if (!found->is_boolean()) return false;
  value = found->get<bool>();
  return true;
}

// Answers in two stages: invoke checks the options and shows the dialog without waiting, and
// on_response later sends the choice. Refused requests are answered at once, before a dialog
// exists.
class FileDialogComponent final : public Component {
 public:
  std::vector<std::string> commands() const override {
    // The yes/no question exists in the component but is not granted to the page.
    return {"show_open_dialog", "show_ask_dialog"};
  }

  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    if (command != "show_open_dialog") {
      respond(CommandResult::failure("not supported: " + command));
      return;
    }
    bool multiple = false, directory = false;
    // Options may be left out or null; both flags then keep their false defaults.
    auto options = args.find("options");
    if (options != args.end() && !options->is_null()) {
      if (!options->is_object() || !read_flag(*options, "multiple", multiple) ||
          !read_flag(*options, "directory", directory)) {
        respond(CommandResult::failure(
            "invalid arguments: \"options\" must be {multiple: boolean, directory: boolean}"));
        return;
      }
    }
    if (multiple || directory) {
      respond(CommandResult::failure("only a single file can be chosen"));
      return;
    }

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Open File", gtk::main_window(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The responder must outlive this call, so it moves to the heap and travels as the signal's
    // data. From here on_response owns it.
    auto* pending = new Responder(std::move(respond));
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership back, so the responder is freed on return whichever button was pressed.
    std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
    // Cancelling is not an error: the page receives a success whose value is null. A chosen file
    // replaces it with its path.
    nlohmann::json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        result = std::string(path);
        g_free(path);
      }
    }
    (*respond)(CommandResult::success(std::move(result)));
    // Drops the reference invoke got when creating the dialog, which had to last until the answer
    // came.
    g_object_unref(dialog);
  }
};

}  // namespace

std::unique_ptr<Component> make_file_dialog_component() {
  return std::make_unique<FileDialogComponent>();
}

}  // namespace halcyra
