// The PC's clipboard, through GTK (X11 and Wayland alike). GTK lives in a module of its own
// (clipboard_module.h), loaded only when there is a display: without one, or without the
// module, the clipboard is unavailable and says why; nothing else changes.
//
// Text is never logged here.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace halcyra::pc {

class PcClipboard {
 public:
  // Called on the clipboard's own thread with the new text whenever someone else puts text on
  // the clipboard (not for text we set ourselves).
  using Changed = std::function<void(const std::string& text)>;

  // Opens the display named by the environment; check available().
  explicit PcClipboard(Changed on_change);
  ~PcClipboard();
  PcClipboard(const PcClipboard&) = delete;
  PcClipboard& operator=(const PcClipboard&) = delete;

  bool available() const;
  // Why it is unavailable; empty when available.
  std::string unavailable_reason() const;

  // Puts `text` on the clipboard (asynchronously, on the clipboard's thread).
  void set_text(const std::string& text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halcyra::pc
