/*
 * Raises, replaces and closes desktop notices over D-Bus and opens a received file when its notice
 * is clicked. Callers on other threads queue work with post; one thread connects, runs that work
 * and receives replies and signals, so the maps in State need no lock. A key has at most one
 * Notify under way: show_now sends it, on_shown records the id the server gave, then carries out
 * the latest show or close that came for the key meanwhile. Shutdown quits the loop, joins the
 * thread and then releases the GLib objects.
 */
#include "desktop/notification_bus.h"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "common/beside_self.h"
#include "common/log.h"
#include "common/utf8.h"

namespace halcyra::desktop {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kOpenAction = "open";
// Also bounds how long a key can sit in `waiting` when the server stays silent.
constexpr int kCallTimeoutMs = 10000;

struct State {
  HostFileOpener opener;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // False once there is no bus to talk to: work is no longer queued.
  std::atomic<bool> available{true};

  // The rest belongs to the D-Bus thread.
  GDBusConnection* connection = nullptr;
  guint action_subscription = 0, closed_subscription = 0;
  // The server knows notices by number, the backend by key. These two maps mirror each other and
  // are changed together; files_by_id holds entries just for notices that offer a file.
  std::map<std::string, guint32> ids_by_key;
  std::map<guint32, std::string> keys_by_id;
  std::map<guint32, std::filesystem::path> files_by_id;
  // Keys whose Notify is awaiting its id, with what came for them meanwhile: a phone may update a
  // notification faster than the server answers, and an update must replace, not add.
  struct Waiting {
    std::optional<DesktopNotifier::Notice> next;
    bool close = false;
  };
  std::map<std::string, Waiting> waiting;
  bool told_no_server = false;

  // Does nothing for an unknown id, so the NotificationClosed that follows our own close_now,
  // which has already forgotten the id, is harmless.
  void forget(guint32 id) {
    if (auto it = keys_by_id.find(id); it != keys_by_id.end()) {
      if (auto k = ids_by_key.find(it->second); k != ids_by_key.end() && k->second == id)
        ids_by_key.erase(k);
      keys_by_id.erase(it);
    }
    files_by_id.erase(id);
  }
};

// Holds a share of State, so queued work cannot outlive what it works on.
struct Task {
  std::shared_ptr<State> state;
  std::function<void(State&)> work;
};

// Runs `work` on the D-Bus thread once it is connected; dropped when there is no bus.
void post(const std::shared_ptr<State>& state, std::function<void(State&)> work) {
  if (!state->available) return;
  // From another thread this queues the task on the context. Work posted while run is still
  // connecting therefore waits there until the loop starts.
  g_main_context_invoke_full(
      state->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* task = static_cast<Task*>(data);
        if (task->state->connection) task->work(*task->state);
        return G_SOURCE_REMOVE;
      },
      new Task{state, std::move(work)}, [](gpointer data) { delete static_cast<Task*>(data); });
}

// Runs on the D-Bus thread: while opener.open waits for the host's answer, further notices and
// signals wait too.
void open_file(const HostFileOpener& opener, const std::filesystem::path& file) {
  // Checked again: the file may have been moved or replaced since it was announced.
  if (!DesktopNotifier::openable(file)) {
    log::warning("desktop", "not opening ", file.filename().string(), ": no longer a plain file");
    return;
  }
  if (!opener.socket.empty()) {
    // The host starts the application, so it is not ended with our tree.
    std::string error;
    if (opener.open(file, error))
      log::info("desktop", "opening ", file.filename().string(), " at the user's request");
    else
      log::warning("desktop", "cannot open ", file.filename().string(), ": ", error);
    return;
  }
  // No shell: the path is one argument, and being absolute it cannot pass for an option.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(file.c_str()), nullptr};
  GError* error = nullptr;
  // Success means that xdg-open started, not that the file opened. GLib reaps the child itself, as
  // G_SPAWN_DO_NOT_REAP_CHILD is not set.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    log::warning("desktop", "cannot open ", file.filename().string(), ": ", error->message);
    g_error_free(error);
    return;
  }
  log::info("desktop", "opening ", file.filename().string(), " at the user's request");
}

// The signals also tell of other programs' notices; their ids are looked up and ignored. The types
// are checked first because g_variant_get needs a value that matches its format.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from `parameters`, so `action` is not freed.
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = state.files_by_id.find(id);
    // Only a file we announced ourselves; the signal names nothing but our own id.
    if (it != state.files_by_id.end() &&
        (g_strcmp0(action, kOpenAction) == 0 || g_strcmp0(action, "default") == 0))
      open_file(state.opener, it->second);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    // Whatever the reason, the id is finished: a later notice with its key starts afresh, and its
    // file can no longer be opened by a click.
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    state.forget(id);
  }
}

// What on_shown needs once the reply comes; it is allocated per call, and on_shown takes
// ownership.
struct ShowCall {
  std::shared_ptr<State> state;
  std::string key;
  std::filesystem::path file;
};

void show_now(const std::shared_ptr<State>& s, const DesktopNotifier::Notice& notice);
void close_now(State& state, const std::string& key);

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ShowCall> call(static_cast<ShowCall*>(data));
  State& state = *call->state;
  State::Waiting waited;
  // Taken out before anything else: otherwise the show_now at the end would find the key still
  // waiting and store its notice instead of sending it.
  if (auto it = state.waiting.find(call->key); it != state.waiting.end()) {
    waited = std::move(it->second);
    state.waiting.erase(it);
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // Logged once per outage: a later reply resets the flag. A failed Notify also drops what
    // waited behind it.
    if (!std::exchange(state.told_no_server, true))
      log::warning("desktop", "no desktop notification server answers (", error->message,
                   "); carrying on without desktop notifications");
    g_error_free(error);
    return;
  }
  state.told_no_server = false;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // The server may answer with a new id although one was to be replaced. With the key at 5 and a
  // reply of 9, 5 is forgotten before 9 is recorded.
  if (auto old = state.ids_by_key.find(call->key);
      old != state.ids_by_key.end() && old->second != id)
    state.forget(old->second);
  state.ids_by_key[call->key] = id;
  state.keys_by_id[id] = call->key;
  if (!call->file.empty()) state.files_by_id[id] = call->file;
  // At most one of the two is set, since each later request clears the other. Show A, show B,
  // close: A is closed and B is never sent. Show A, close, show C: C replaces A.
  if (waited.close)
    close_now(state, call->key);
  else if (waited.next)
    show_now(call->state, *waited.next);
}

void show_now(const std::shared_ptr<State>& s, const DesktopNotifier::Notice& notice) {
  State& state = *s;
  if (auto it = state.waiting.find(notice.key); it != state.waiting.end()) {
    it->second.next = notice;
    it->second.close = false;
    return;
  }
  // The empty entry marks this key's Notify as under way until on_shown removes it.
  state.waiting[notice.key];
  // 0 asks the server for a new notice.
  guint32 replaces = 0;
  if (auto it = state.ids_by_key.find(notice.key); it != state.ids_by_key.end())
    replaces = it->second;
  const bool with_file = !notice.file_to_open.empty();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The list alternates action id and label: "default" is a click on the notice itself, "open" its
  // button, and on_signal treats them alike.
  if (with_file) {
    for (const char* a : {"default", "Open", kOpenAction, "Open"})
      g_variant_builder_add(&actions, "s", a);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency",
                        g_variant_new_byte(static_cast<guchar>(notice.urgency)));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("halcyra"));
  if (!notice.category.empty())
    g_variant_builder_add(&hints, "{sv}", "category",
                          g_variant_new_string(valid_utf8(notice.category).c_str()));
  if (!notice.image.empty()) {
    // Null when the path is not absolute, for one; the notice then goes out without its picture.
    if (gchar* uri = g_filename_to_uri(notice.image.c_str(), nullptr, nullptr)) {
      g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(uri));
      g_free(uri);
    }
  }

  // Also what D-Bus needs of a string: valid UTF-8 without NUL.
  std::string summary = DesktopNotifier::shown_summary(notice.summary);
  std::string body = DesktopNotifier::shown_body(notice.body);
  // g_variant_new consumes both builders, and the call below consumes `parameters`, so nothing is
  // freed here. -1 leaves the display time to the server.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Halcyra", replaces, "halcyra",
                                       summary.c_str(), body.c_str(), &actions, &hints, -1);
  // A reply of another type than "(u)" comes back as an error, so on_shown can unpack the id
  // unchecked.
  g_dbus_connection_call(state.connection, kBusName, kObjectPath, kInterface, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         on_shown, new ShowCall{s, notice.key, notice.file_to_open});
}

void close_now(State& state, const std::string& key) {
  // There is no id to close yet, so the wish is noted and on_shown carries it out.
  if (auto w = state.waiting.find(key); w != state.waiting.end()) {
    w->second.next.reset();
    w->second.close = true;
    return;
  }
  auto it = state.ids_by_key.find(key);
  if (it == state.ids_by_key.end()) return;
  guint32 id = it->second;
  // Forgotten before the call, so a show that follows asks for a new notice instead of replacing
  // one that is going away.
  state.forget(id);
  g_dbus_connection_call(state.connection, kBusName, kObjectPath, kInterface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, nullptr, nullptr);
}

void run(const std::shared_ptr<State>& s) {
  State& state = *s;
  // GDBus delivers replies and signals to the context that is the thread's default when a call or
  // subscription is made. Without this they would go to the global context, which this thread does
  // not run.
  g_main_context_push_thread_default(state.context);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // A connection of our own: nothing else in the process shares its state or its life.
    state.connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!state.connection) {
    log::warning("desktop", "no session bus (", error ? error->message : "unknown error",
                 "); carrying on without desktop notifications");
    if (error) g_error_free(error);
    state.available = false;
    g_main_context_pop_thread_default(state.context);
    return;
  }
  // Naming kBusName as sender limits the signals to the owner of that name.
  for (auto [signal, id] : {std::pair{"ActionInvoked", &state.action_subscription},
                            std::pair{"NotificationClosed", &state.closed_subscription}}) {
    *id = g_dbus_connection_signal_subscribe(state.connection, kBusName, kInterface, signal,
                                             kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                             on_signal, &state, nullptr);
  }
  g_main_loop_run(state.loop);
  // The handlers were given a bare State pointer, so they are removed while `s` still keeps it
  // alive.
  g_dbus_connection_signal_unsubscribe(state.connection, state.action_subscription);
  g_dbus_connection_signal_unsubscribe(state.connection, state.closed_subscription);
  // Calls still under way finish (with an error) before the connection goes.
  g_dbus_connection_close_sync(state.connection, nullptr, nullptr);
  // Dispatches what is ready without blocking; `connection` must stay set until then, as queued
  // tasks test it.
  while (g_main_context_iteration(state.context, FALSE)) {
  }
  g_object_unref(state.connection);
  state.connection = nullptr;
  g_main_context_pop_thread_default(state.context);
}

// The D-Bus side of desktop notifications: a thread of its own with its own GLib main context.
class DbusNotifications : public NotificationBus {
 public:
  explicit DbusNotifications(HostFileOpener opener) : state_(std::make_shared<State>()) {
    state_->opener = std::move(opener);
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    // Started last, since run uses the context and the loop at once. The thread keeps its own
    // share of State.
    state_->thread = std::thread([s = state_] { run(s); });
  }

  ~DbusNotifications() override {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    g_main_context_invoke_full(
        state_->context, G_PRIORITY_DEFAULT,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(state_->loop),
        [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    // run uses the loop and the context until it returns, so both are released after the join.
    // Without a bus it has returned already.
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
  }

  void show(const DesktopNotifier::Notice& notice) override {
    // show_now needs a shared_ptr to pass on to its ShowCall, which the plain State reference
    // cannot give. The notice is copied because the caller's may be gone when the work runs.
    post(state_, [s = std::weak_ptr<State>(state_), notice](State&) {
      if (auto state = s.lock()) show_now(state, notice);
    });
  }

  void close(const std::string& key) override {
    post(state_, [key](State& state) { close_now(state, key); });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

}  // namespace halcyra::desktop

HALCYRA_MODULE_EXPORT halcyra::desktop::NotificationBus* halcyra_notifications_open(
    int abi, const halcyra::desktop::HostFileOpener* opener) {
  // Compared before `opener` is touched, whose layout may differ between builds. Null tells the
  // caller of the mismatch; otherwise the caller owns the result, and `opener` is copied, so it
  // need only last for this call.
  if (abi != halcyra::desktop::kNotificationModuleAbi) return nullptr;
  return new halcyra::desktop::DbusNotifications(*opener);
}
