// Shared between the GTK bodies. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>

namespace halcyra::gtk {

// The main window while it exists, else nullptr; dialogs use it as their parent.
GtkWindow* main_window();

// The 32x32 window icon, embedded at build time (PNG bytes).
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

// Serves the embedded page on the `halcyra` scheme of `context`.
void register_page_scheme(WebKitWebContext* context);

#ifdef HALCYRA_TEST_HOOKS
// Test-build hooks read from the environment; no-ops when unset.
void install_test_hooks(GtkWindow* window, WebKitWebView* view);
#endif

}  // namespace halcyra::gtk
