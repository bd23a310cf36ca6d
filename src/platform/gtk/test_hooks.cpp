// Test-build hooks, driven by the environment (compiled only with HALCYRA_TEST_HOOKS):
//   HALCYRA_TEST_PROBE_JS     async function body run in the page after its load event;
//                             its result is printed as "[test] probe: <json>"
//   HALCYRA_TEST_CLOSE_AFTER_MS  closes the main window as a user would, after N ms
//   HALCYRA_TEST_REPORT_THREADS  lists the threads left when main is about to return
// and, always in a test build, SIGUSR1 closes the main window as a user would, and
// SIGUSR2 makes the host crash on its main thread the way HALCYRA_TEST_CRASH
// says: "segv" (an invalid memory access) or "abort".
#include "test_hooks.h"

#include <dirent.h>
#include <glib-unix.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gtk_shell.h"

namespace halcyra::gtk {
namespace {

void print_probe(const std::string& json) {
  std::printf("[test] probe: %s\n", json.c_str());
  std::fflush(stdout);
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    std::string escaped;
    for (char c : message) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      if (static_cast<unsigned char>(c) >= 0x20) escaped.push_back(c);
    }
    print_probe("{\"probe_error\":\"" + escaped + "\"}");
    return;
  }
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  print_probe(json != nullptr ? json : "null");
  g_free(json);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* body = std::getenv("HALCYRA_TEST_PROBE_JS");
  if (body == nullptr || *body == '\0') return;
  webkit_web_view_call_async_javascript_function(view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_probe_done, nullptr);
}

gboolean on_close_timer(gpointer) {
  if (GtkWindow* window = main_window()) gtk_window_close(window);
  return G_SOURCE_REMOVE;
}

gboolean on_close_signal(gpointer) {
  if (GtkWindow* window = main_window()) gtk_window_close(window);
  return G_SOURCE_CONTINUE;
}

gboolean on_crash_signal(gpointer) {
  const char* how = std::getenv("HALCYRA_TEST_CRASH");
  if (how != nullptr && std::string(how) == "abort") std::abort();
  if (how != nullptr && std::string(how) == "segv") {
    // An address the compiler cannot see, so this is a real access, not a trap.
    volatile std::uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void install_test_hooks(GtkWindow*, WebKitWebView* view) {
  static bool signal_installed = false;
  if (!signal_installed) {
    g_unix_signal_add(SIGUSR1, on_close_signal, nullptr);
    g_unix_signal_add(SIGUSR2, on_crash_signal, nullptr);
    signal_installed = true;
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  if (const char* ms = std::getenv("HALCYRA_TEST_CLOSE_AFTER_MS"); ms != nullptr && *ms != '\0') {
    long delay = std::strtol(ms, nullptr, 10);
    if (delay >= 0) g_timeout_add(static_cast<guint>(delay), on_close_timer, nullptr);
  }
}

}  // namespace halcyra::gtk

namespace halcyra {

void report_threads_at_exit() {
  if (std::getenv("HALCYRA_TEST_REPORT_THREADS") == nullptr) return;
  int count = 0;
  std::string names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names += (count++ == 0 ? "" : ",") + name;
    }
    closedir(dir);
  }
  std::printf("[test] threads at exit: %d %s\n", count, names.c_str());
  std::fflush(stdout);
}

}  // namespace halcyra
