// What the backend calls in halcyra-clipboard-gtk.so, the module that holds the clipboard's GTK
// side. The backend loads it with dlopen only when there is a graphical session, so GTK and
// everything it pulls in are mapped only then. Plain C: the module is found at run time.
#pragma once

#include <cstddef>

extern "C" {

struct HalcyraClipboard;

// Called on the clipboard's own thread with text someone else put on the clipboard.
using HalcyraClipboardChanged = void (*)(void* context, const char* text, std::size_t size);

// Opens the display named by the environment and starts the clipboard's thread. Null when the
// display cannot be opened, with the reason in `reason` (NUL-terminated, cut to its size).
HalcyraClipboard* halcyra_clipboard_open(HalcyraClipboardChanged changed, void* context,
                                         char* reason, std::size_t reason_size);
// Puts text on the clipboard (asynchronously, on the clipboard's thread).
void halcyra_clipboard_set_text(HalcyraClipboard* clipboard, const char* text, std::size_t size);
// Stops the clipboard's thread; no call of `changed` follows.
void halcyra_clipboard_close(HalcyraClipboard* clipboard);
}
