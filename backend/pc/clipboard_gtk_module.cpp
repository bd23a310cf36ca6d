// halcyra-clipboard-gtk.so: the PC clipboard through GTK (X11 and Wayland alike). GTK runs on a
// thread of its own with its own main loop; every GTK call happens there.
//
// Text is never logged here.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "clipboard_module.h"

#define HALCYRA_EXPORT extern "C" __attribute__((visibility("default")))

struct HalcyraClipboard {
  HalcyraClipboardChanged changed = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  bool available = false;
  std::string reason;
  GMainLoop* loop = nullptr;
  GtkClipboard* clipboard = nullptr;
  // What we put there last: its owner-change is ours, not news.
  std::string ours;
  bool have_ours = false;
  std::thread thread;
};

namespace {

using State = HalcyraClipboard;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!text) return;
  std::string value(text);
  if (state->have_ours && value == state->ours) return;  // our own text coming back
  state->have_ours = false;
  if (state->changed) state->changed(state->context, value.data(), value.size());
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  gtk_clipboard_request_text(clipboard, on_text, data);
}

// The clipboard's thread: GTK is used from here alone, on the global default main context (the
// rest of the backend runs on Boost.Asio and never touches it).
void run(State* state) {
  bool ok = gtk_init_check(nullptr, nullptr);
  {
    std::lock_guard lock(state->mutex);
    if (!ok) {
      state->reason = "the display could not be opened";
    } else {
      // Owner changes are only reported once asked for (XFixes on X11).
      gdk_display_request_selection_notification(gdk_display_get_default(),
                                                 GDK_SELECTION_CLIPBOARD);
      state->clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      g_signal_connect(state->clipboard, "owner-change", G_CALLBACK(on_owner_change), state);
      state->loop = g_main_loop_new(nullptr, FALSE);
      state->available = true;
    }
    state->ready = true;
  }
  state->ready_cv.notify_all();
  if (state->loop) g_main_loop_run(state->loop);
}

void stop(State* state) {
  if (state->loop) {
    // Queued on the loop's context: runs even if the loop has only just started.
    g_main_context_invoke(
        nullptr,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state->loop);
  }
  if (state->thread.joinable()) state->thread.join();
  if (state->loop) g_main_loop_unref(state->loop);
  delete state;
}

}  // namespace

HALCYRA_EXPORT HalcyraClipboard* halcyra_clipboard_open(HalcyraClipboardChanged changed,
                                                        void* context, char* reason,
                                                        std::size_t reason_size) {
  auto* state = new State;
  state->changed = changed;
  state->context = context;
  state->thread = std::thread(run, state);
  bool available = false;
  {
    std::unique_lock lock(state->mutex);
    state->ready_cv.wait(lock, [&] { return state->ready; });
    available = state->available;
    if (!available && reason && reason_size > 0) {
      std::size_t n = std::min(state->reason.size(), reason_size - 1);
      std::memcpy(reason, state->reason.data(), n);
      reason[n] = '\0';
    }
  }
  if (available) return state;
  stop(state);
  return nullptr;
}

HALCYRA_EXPORT void halcyra_clipboard_set_text(HalcyraClipboard* state, const char* text,
                                               std::size_t size) {
  if (!state || !state->available) return;
  struct Job {
    State* state;
    std::string text;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->state->ours = job->text;
        job->state->have_ours = true;
        gtk_clipboard_set_text(job->state->clipboard, job->text.data(),
                               static_cast<gint>(job->text.size()));
        return G_SOURCE_REMOVE;
      },
      new Job{state, std::string(text, size)},
      [](gpointer data) { delete static_cast<Job*>(data); });
}

HALCYRA_EXPORT void halcyra_clipboard_close(HalcyraClipboard* state) {
  if (state) stop(state);
}
