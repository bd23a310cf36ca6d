/*
 * Passes clipboard text to and from a GTK module loaded at run time. The constructor fills one
 * heap-held State, whose address goes to the module as callback context: text from others comes in
 * through changed(), and ours goes out through the resolved set_text entry. A null clipboard
 * handle means unavailable, with the cause in reason.
 */
#include "pc_clipboard.h"

#include <cstdlib>

#include "clipboard_module.h"
#include "common/beside_self.h"

namespace halcyra::pc {

inline constexpr const char* kClipboardModule = "halcyra-clipboard-gtk.so";

struct PcClipboard::State {
  Changed on_change;
  std::string reason;
  HalcyraClipboard* clipboard = nullptr;
  decltype(&halcyra_clipboard_set_text) set_text = nullptr;
  decltype(&halcyra_clipboard_close) close = nullptr;
};

namespace {

void changed(void* context, const char* text, std::size_t size) {
  auto* state = static_cast<PcClipboard::State*>(context);
  if (state->on_change) state->on_change(std::string(text, size));
}

// Loads the GTK side; empty when it is up, else why not.
std::string open_module(PcClipboard::State& state) {
  std::string error;
  void* module = load_module_beside_self(kClipboardModule, "clipboard", error);
  if (!module) return error;
  auto open = module_entry<decltype(&halcyra_clipboard_open)>(module, "halcyra_clipboard_open");
  // Entries are resolved before open is called, so a module lacking one of them is refused without
  // being started.
  state.set_text =
      module_entry<decltype(&halcyra_clipboard_set_text)>(module, "halcyra_clipboard_set_text");
  state.close = module_entry<decltype(&halcyra_clipboard_close)>(module, "halcyra_clipboard_close");
  if (!open || !state.set_text || !state.close)
    return module_from_another_build("clipboard", kClipboardModule);
  char reason[256] = {};
  state.clipboard = open(changed, &state, reason, sizeof reason);
  return state.clipboard ? std::string() : std::string(reason);
}

}  // namespace

PcClipboard::PcClipboard(Changed on_change) : state_(std::make_shared<State>()) {
  // The listener must be in place before open_module, since changed() may run as soon as the
  // module is open.
  state_->on_change = std::move(on_change);
  // GTK, and all it pulls in, is loaded only where there is a display to reach.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    state_->reason = "no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return;
  }
  state_->reason = open_module(*state_);
}

PcClipboard::~PcClipboard() {
  // A non-null clipboard implies that close was resolved, because open_module checks the entries
  // first.
  if (state_->clipboard) state_->close(state_->clipboard);
}

bool PcClipboard::available() const { return state_->clipboard != nullptr; }

std::string PcClipboard::unavailable_reason() const { return state_->reason; }

void PcClipboard::set_text(const std::string& text) {
  // Without a clipboard the text is dropped, and the caller gets no sign of it.
  if (state_->clipboard) state_->set_text(state_->clipboard, text.data(), text.size());
}

}  // namespace halcyra::pc
