#include "pc_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace halcyra::pc {

struct PcClipboard::State {
  Changed on_change;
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

using State = PcClipboard::State;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!text) return;
  std::string value(text);
  if (state->have_ours && value == state->ours) return;  // our own text coming back
  state->have_ours = false;
  if (state->on_change) state->on_change(value);
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  gtk_clipboard_request_text(clipboard, on_text, data);
}

// The clipboard's thread: GTK is used from here alone, on the global default main context (the
// rest of the backend runs on Boost.Asio and never touches it).
void run(State* state) {
  bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  bool ok = has_display && gtk_init_check(nullptr, nullptr);
  {
    std::lock_guard lock(state->mutex);
    if (!has_display) {
      state->reason = "no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    } else if (!ok) {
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

}  // namespace

PcClipboard::PcClipboard(Changed on_change) : state_(std::make_shared<State>()) {
  state_->on_change = std::move(on_change);
  state_->thread = std::thread(run, state_.get());
  std::unique_lock lock(state_->mutex);
  state_->ready_cv.wait(lock, [&] { return state_->ready; });
}

PcClipboard::~PcClipboard() {
  if (state_->loop) {
    // Queued on the loop's context: runs even if the loop has only just started.
    g_main_context_invoke(
        nullptr,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop);
  }
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->loop) g_main_loop_unref(state_->loop);
}

bool PcClipboard::available() const { return state_->available; }

std::string PcClipboard::unavailable_reason() const { return state_->reason; }

void PcClipboard::set_text(const std::string& text) {
  if (!state_->available) return;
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
      new Job{state_.get(), text}, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace halcyra::pc
