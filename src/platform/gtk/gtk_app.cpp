// The GTK3 + WebKitGTK body of the application shell: event loop, the main
// window with its web view, the host-command bridge and the running-copy
// guard's socket watch.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/app_config.h"
#include "core/command_router.h"
#include "core/fatal_error.h"
#include "core/shell.h"
#include "gtk_shell.h"

namespace halcyra {
namespace gtk {
namespace {

// Set by create_main_window and cleared by on_destroy, so main_window() does not hand out a window
// that GTK has already destroyed.
GtkWindow* g_main_window = nullptr;

// Used twice, and both uses must match: as the name the page posts to
// (window.webkit.messageHandlers.halcyra) and as the detail of the signal that delivers the
// message.
const std::string kMessageHandler = "halcyra";

// Compact JSON on one line. Invalid UTF-8 is replaced rather than thrown on, as dump would do by
// default; an exception here would unwind through GTK's C callbacks.
std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns a reference the caller must drop, or null when the bytes cannot be decoded.
GdkPixbuf* load_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without this reference the icon would go with the loader
    // below.
    if (icon != nullptr) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// Zoom is fixed: swallow Ctrl with +, -, = and 0, and Ctrl+wheel.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  // Only the Ctrl bit is tested, so Ctrl+Shift+=, which arrives as plus on many layouts, is
  // swallowed too.
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_minus:
    case GDK_KEY_equal:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

// TRUE ends the event here, before the web view's own handler can turn the wheel step into a zoom;
// plain scrolling passes through.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

// Holds GTK's pointers without owning them. After forget() both are null, and the calls turn into
// refusals instead of touching a destroyed widget.
class ShellWindow final : public Window {
 public:
  ShellWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

  const std::string& label() const override { return label_; }
  bool unminimize() override {
    if (window_ == nullptr) return false;
    gtk_window_deiconify(window_);
    return true;
  }
  bool show() override {
    if (window_ == nullptr) return false;
    gtk_widget_show(GTK_WIDGET(window_));
    return true;
  }
  bool set_focus() override {
    if (window_ == nullptr) return false;
    gtk_window_present(window_);
    return true;
  }
  // Takes the same delete-event path as the title bar's close button, so the window listener hears
  // of it first.
  void request_close() override {
    if (window_ != nullptr) gtk_window_close(window_);
  }
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

 private:
  std::string label_{kMainWindow.label};
  GtkWindow* window_;
  WebKitWebView* view_;
};

class ShellApp final : public App {
 public:
  explicit ShellApp(AppSpec spec)
      : spec_(std::move(spec)), router_(spec_.command_handler, spec_.components) {}

  // The wrapper outlives its GTK window, so the view pointer is what tells whether the window
  // still exists; a destroyed one is reported as nullptr.
  Window* get_window(const std::string& label) override {
    if (main_ && main_->view() != nullptr && label == main_->label()) return main_.get();
    return nullptr;
  }

  // Blocks until the loop quits. The window is not created here but by on_loop_ready, once the
  // loop is turning.
  int run(RunEventHandler on_event) override {
    on_event_ = std::move(on_event);
    std::vector<guint> sources;
    if (spec_.guard != nullptr) {
      sources.push_back(g_unix_fd_add(spec_.guard->listen_fd(), G_IO_IN, on_guard_ready, this));
    }
    sources.push_back(g_unix_signal_add(SIGINT, on_terminate_signal, this));
    sources.push_back(g_unix_signal_add(SIGTERM, on_terminate_signal, this));
    // The guard and signal watches have default priority, so this source is dispatched ahead of
    // them: a second copy's handover or a SIGTERM that is already waiting is handled after the
    // window has been set up.
    ready_source_ = g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr);
    gtk_main();
    if (on_event_) on_event_(RunEvent::exit);
    // Nothing may call back into this object once run has returned.
    for (guint source : sources) g_source_remove(source);
    // Zero means the callback has run and GLib has dropped the source; removing it again would be
    // an error.
    if (ready_source_ != 0) g_source_remove(ready_source_);
    // Reached with a window only when the loop ended without destroying it. on_destroy still runs,
    // but finds the main level at 0 and does not try to quit.
    if (main_ && main_->gtk_window() != nullptr)
      gtk_widget_destroy(GTK_WIDGET(main_->gtk_window()));
    return 0;
  }

 private:
  // Runs once. The ready event comes first, then the window, then setup, which can therefore
  // already find the window through get_window.
  static gboolean on_loop_ready(gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    self->ready_source_ = 0;
    if (self->on_event_) self->on_event_(RunEvent::ready);
    std::string error;
    if (!self->create_main_window(error)) fatal_error("Failed to setup app: " + error);
    if (self->spec_.setup) self->spec_.setup(*self);
    return G_SOURCE_REMOVE;
  }

  // Runs when the guard's listening socket is readable. An attempt that yields no handover is
  // ignored, and the watch stays in place for the next copy.
  static gboolean on_guard_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    if (auto handover = self->spec_.guard->accept_handover()) {
      if (self->spec_.on_second_instance) {
        self->spec_.on_second_instance(*self, handover->args, handover->cwd);
      }
    }
    return G_SOURCE_CONTINUE;
  }

  // GLib calls this from the main loop, not inside the signal handler, so GTK may be used here.
  // With a window the normal close runs and its destruction ends the loop; without one the loop is
  // quit directly.
  static gboolean on_terminate_signal(gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    if (self->main_ && self->main_->view() != nullptr) {
      self->main_->request_close();
    } else {
      gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
  }

  bool create_main_window(std::string& error) {
    WebKitWebContext* context = webkit_web_context_new();
    if (context == nullptr) {
      error = "cannot create the web view's context";
      return false;
    }
    // Must come before the load further down, or the context would not know the page's scheme.
    register_page_scheme(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kMessageHandler.c_str(), nullptr)) {
      error = "cannot register the host-command bridge";
      return false;
    }
    g_signal_connect(content, ("script-message-with-reply-received::" + kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    // The setting is the inverse of the configuration flag: autoplay allowed means no gesture
    // required.
    webkit_settings_set_media_playback_requires_user_gesture(
        settings, kMainWindow.autoplay_without_gesture ? FALSE : TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // The context and the content manager can only be given at construction, hence g_object_new.
    // The view takes its own references, so ours are dropped right after.
    GtkWidget* view_widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    if (view_widget == nullptr) {
      error = "cannot create the web view";
      return false;
    }
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    std::string title(kMainWindow.title);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
    gtk_window_set_resizable(window, kMainWindow.resizable ? TRUE : FALSE);
    GdkGeometry hints{};
    hints.min_width = kMainWindow.min_width;
    hints.min_height = kMainWindow.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = load_window_icon()) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    if (!kMainWindow.zoom_shortcuts) {
      // Connected on the window, which sees keys before it passes them to the focused web view.
      g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
      g_signal_connect(view_widget, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

    // Stored before the page starts to load, so get_window and main_window() already answer when
    // its first command arrives.
    main_ = std::make_unique<ShellWindow>(window, view);
    g_main_window = window;
#ifdef HALCYRA_TEST_HOOKS
    install_test_hooks(window, view);
#endif
    webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    // Sends typing to the page without a click first.
    gtk_widget_grab_focus(view_widget);
    return true;
  }

  // Tells the listener while the window is still whole. Returning FALSE lets GTK destroy it, which
  // leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    if (self->spec_.window_listener && self->main_) {
      self->spec_.window_listener(*self->main_, WindowEvent::close_requested);
    }
    return FALSE;  // the close goes ahead
  }

  // Clears each stored pointer to the dying widgets, then ends the loop. The level check covers
  // the destruction at the end of run, when no loop is left to quit.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    if (self->main_) self->main_->forget();
    g_main_window = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // Turns the page's value into JSON and passes it to the router with a responder. TRUE tells
  // WebKit that the message is handled, though the reply may come later.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    nlohmann::json message;  // stays null when the value is not JSON-representable
    if (char* text = jsc_value_to_json(value, 0)) {
      message = nlohmann::json::parse(text, nullptr, false);
      // A failed parse gives the special discarded value, which is turned into an ordinary null
      // for the router.
      if (message.is_discarded()) message = nullptr;
      g_free(text);
    }
    JSCContext* context = jsc_value_get_context(value);
    // The responder may run after this callback has returned, so it needs its own references to
    // the context and the reply.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // Answers exactly once, possibly after a dialog closes.
    auto answered = std::make_shared<bool>(false);
    // Copies of the responder share one flag. A second call through any of them returns before it
    // touches the reply and context, whose references the first call has dropped.
    Responder respond = [context, reply, answered](CommandResult result) {
      if (*answered) return;
      *answered = true;
      if (result.ok) {
        std::string json = to_json_text(result.value);
        JSCValue* answer = jsc_value_new_from_json(context, json.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    self->router_.dispatch(message, std::string(kMainWindow.label), std::move(respond));
    return TRUE;
  }

  // Must stay declared before router_, whose constructor reads it: members are initialised in
  // declaration order.
  AppSpec spec_;
  CommandRouter router_;
  std::unique_ptr<ShellWindow> main_;
  RunEventHandler on_event_;
  guint ready_source_ = 0;
};

}  // namespace

GtkWindow* main_window() { return g_main_window; }

}  // namespace gtk

// gtk_init_check reports a missing display, where gtk_init would end the process, so the caller
// gets an error text and a null app.
std::unique_ptr<App> build_platform_app(AppSpec spec, std::string& error) {
  // No D-Bus/accessibility dependency here: GTK only needs a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display";
    return nullptr;
  }
  g_set_prgname("halcyra");
  g_set_application_name("Halcyra");
  return std::make_unique<gtk::ShellApp>(std::move(spec));
}

}  // namespace halcyra
