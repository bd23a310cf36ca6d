/*
 * Keeps a table of the media players on the session bus and sends them commands. A thread with its
 * own GLib context subscribes to bus signals, lists the players already there, then runs a loop in
 * which signals drive the table: watch reads a player in full, apply merges changed properties,
 * drop removes it. players() copies the table on the caller's thread, so mutex_ guards it, while
 * command and set_volume call the bus directly and leave the table alone. The destructor ends the
 * loop and joins the thread before it frees what the thread uses.
 */
#include "mpris_players.h"

#include <gio/gio.h>

#include <algorithm>

#include "common/beside_self.h"

namespace halcyra::pc {

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
// Limits each blocking call. watch asks the player itself twice, so one that never answers holds
// up the bus thread for about 4 seconds.
constexpr int kCallTimeoutMs = 2000;

// g_variant_get_string may only be used on string types, so the type is checked first; null and
// other types give an empty text.
std::string text_of(GVariant* v) {
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  return {};
}

// Players disagree on the integer type of lengths and positions.
std::int64_t integer_of(GVariant* v) {
  if (!v) return 0;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
    return static_cast<std::int64_t>(g_variant_get_uint64(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE))
    return static_cast<std::int64_t>(g_variant_get_double(v));
  // Null and types that are not numbers count as 0; a double loses its fraction, so 1500.9 gives
  // 1500.
  return 0;
}

bool boolean_of(GVariant* v) {
  return v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
}

// Takes ownership of the error and frees it; the caller must not use it afterwards.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

const char* method_for(const std::string& command) {
  if (command == "play") return "Play";
  if (command == "pause") return "Pause";
  if (command == "next") return "Next";
  if (command == "previous") return "Previous";
  // Null makes command() refuse the word before anything is sent.
  return nullptr;
}

}  // namespace

MprisPlayers::MprisPlayers(const std::string& address) {
  GError* error = nullptr;
  // A connection of its own, not GLib's shared one, so the destructor may close it. The message
  // bus flag makes GLib send the Hello call that a bus expects first.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    why_ = "the session bus cannot be reached: " + error_text(error);
    // The object stays usable: players, command and set_volume test bus_ and report why_.
    return;
  }
  // If this were on, GLib would end the whole process when the bus connection is lost.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Started last, because run() uses bus_, context_ and loop_ at once.
  thread_ = std::thread([this] { run(); });
}

MprisPlayers::~MprisPlayers() {
  if (loop_) {
    // The quit is queued on the loop's context, not called directly: while run() is still reading
    // the first players, a direct quit would be lost when g_main_loop_run starts.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // The thread uses the loop, context and bus until run() returns, so they are released after
  // this. The listener is called on that thread and must not destroy this object, or the thread
  // would join itself.
  if (thread_.joinable()) thread_.join();
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

void MprisPlayers::run() {
  // Has to precede the subscriptions: GLib ties each to the context that is current then, and
  // loop_ runs no other.
  g_main_context_push_thread_default(context_);
  // Signals are delivered to this thread's context, the one subscribed from.
  guint owners = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      &MprisPlayers::on_name_owner_changed, this, nullptr);
  // No sender is named, so this matches the player path from anyone; on_properties_changed works
  // out which player it was.
  guint properties = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &MprisPlayers::on_properties_changed, this, nullptr);

  GError* error = nullptr;
  // Listed after subscribing, so a player that starts in between is not missed. One seen both ways
  // is read twice into the same entry.
  GVariant* names = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (names) {
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name))
      if (g_str_has_prefix(name, kPrefix)) watch(name);
    g_variant_iter_free(iter);
    g_variant_unref(names);
  } else {
    g_error_free(error);
  }

  g_main_loop_run(loop_);
  g_dbus_connection_signal_unsubscribe(bus_, owners);
  g_dbus_connection_signal_unsubscribe(bus_, properties);
  // Let pending unsubscriptions finish before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

void MprisPlayers::watch(const std::string& name) {
  GError* error = nullptr;
  // Signals carry the sender's unique name, such as :1.42, not the well-known one, so the owner is
  // stored to match them later.
  GVariant* owner = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (!owner) {
    g_error_free(error);
    return;
  }
  const char* unique = nullptr;
  // The &s format points into owner, which therefore stays alive until e.owner has its copy.
  g_variant_get(owner, "(&s)", &unique);
  std::string identity;
  GVariant* id = g_dbus_connection_call_sync(
      bus_, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRootInterface, "Identity"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (id) {
    GVariant* value = nullptr;
    g_variant_get(id, "(v)", &value);
    identity = text_of(value);
    g_variant_unref(value);
    g_variant_unref(id);
  }
  {
    // Locked for the table update alone, so players() does not wait behind a slow bus call.
    std::lock_guard lock(mutex_);
    Entry& e = players_[name];
    e.player.id = name;
    // A player without an Identity is shown by the rest of its bus name:
    // org.mpris.MediaPlayer2.demo becomes demo.
    e.player.name =
        identity.empty() ? name.substr(std::char_traits<char>::length(kPrefix)) : identity;
    e.owner = unique;
    e.changed = ++changes_;
  }
  g_variant_unref(owner);
  GVariant* all = g_dbus_connection_call_sync(
      bus_, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", kPlayerInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  // Without an answer the entry stays with what it already holds.
  if (all) {
    GVariant* dict = g_variant_get_child_value(all, 0);
    apply(name, dict);
    g_variant_unref(dict);
    g_variant_unref(all);
  }
}

void MprisPlayers::drop(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    players_.erase(name);
  }
  // Called after the lock is released, since changed() takes mutex_ itself.
  changed();
}

void MprisPlayers::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it runs outside the lock; a listener that calls players() would otherwise
    // wait on a mutex its own thread holds.
    listener = listener_;
  }
  if (listener) listener();
}

void MprisPlayers::apply(const std::string& name, GVariant* properties) {
  std::unique_lock lock(mutex_);
  auto it = players_.find(name);
  // A player that is not in the table is ignored; only watch adds entries.
  if (it == players_.end()) return;
  features::PcPlayer& p = it->second.player;
  GVariantIter iter;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, properties);
  // Keys that are absent keep their old values. g_variant_iter_loop frees the value on the next
  // pass, so leaving this loop early would leak it.
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "PlaybackStatus") {
      p.playing = text_of(value) == "Playing";
    } else if (k == "Volume" && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
      // Players may report more than full volume; 1.5 is kept as 1.0.
      p.volume = std::clamp(g_variant_get_double(value), 0.0, 1.0);
    } else if (k == "Position") {
      // MPRIS counts in microseconds: 95500000 becomes 95500 ms.
      p.position_ms = integer_of(value) / 1000;
    } else if (k == "CanPlay") {
      p.can_play = boolean_of(value);
    } else if (k == "CanPause") {
      p.can_pause = boolean_of(value);
    } else if (k == "CanGoNext") {
      p.can_next = boolean_of(value);
    } else if (k == "CanGoPrevious") {
      p.can_previous = boolean_of(value);
    } else if (k == "Metadata" && g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) {
      // Metadata describes the whole track, so the old fields go first; otherwise a track without
      // an artist would show the previous one's.
      p.title.clear();
      p.artist.clear();
      p.album.clear();
      p.length_ms = 0;
      GVariant* v = nullptr;
      if ((v = g_variant_lookup_value(value, "xesam:title", nullptr))) {
        p.title = text_of(v);
        g_variant_unref(v);
      }
      if ((v = g_variant_lookup_value(value, "xesam:album", nullptr))) {
        p.album = text_of(v);
        g_variant_unref(v);
      }
      if ((v = g_variant_lookup_value(value, "mpris:length", nullptr))) {
        p.length_ms = integer_of(v) / 1000;
        g_variant_unref(v);
      }
      if ((v = g_variant_lookup_value(value, "xesam:artist", nullptr))) {
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
          gsize n = 0;
          const gchar** artists = g_variant_get_strv(v, &n);
          for (gsize i = 0; i < n; ++i) p.artist += (i ? ", " : "") + std::string(artists[i]);
          // Only the array is ours to free; the strings belong to v, which is released below.
          g_free(artists);
        } else {
          p.artist = text_of(v);  // some players send one string
        }
        g_variant_unref(v);
      }
    }
  }
  // The counter only grows, so a higher number means a later change; players() sorts by it.
  it->second.changed = ++changes_;
  lock.unlock();
  changed();
}

void MprisPlayers::on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*,
                                         const char*, GVariant* parameters, void* self) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // The namespace match also lets through the bare name without a final part, which is no player.
  if (!g_str_has_prefix(name, kPrefix)) return;
  auto* players = static_cast<MprisPlayers*>(self);
  // An empty new owner means the name left the bus. When it passes to another owner, watch runs
  // again and replaces the stored one.
  if (*new_owner)
    players->watch(name);
  else
    players->drop(name);
}

void MprisPlayers::on_properties_changed(GDBusConnection*, const char* sender, const char*,
                                         const char*, const char*, GVariant* parameters,
                                         void* self) {
  auto* players = static_cast<MprisPlayers*>(self);
  const char* interface = nullptr;
  GVariant* changed = nullptr;
  GVariantIter* invalidated = nullptr;
  g_variant_get(parameters, "(&s@a{sv}as)", &interface, &changed, &invalidated);
  bool stale = g_variant_iter_n_children(invalidated) > 0;
  g_variant_iter_free(invalidated);
  std::string name;
  if (std::string(interface) == kPlayerInterface) {
    // Held for the lookup only: watch and apply lock mutex_ themselves, so the name is copied out.
    std::lock_guard lock(players->mutex_);
    for (const auto& [n, e] : players->players_)
      if (e.owner == (sender ? sender : "")) name = n;
  }
  if (!name.empty()) {
    if (stale)
      players->watch(name);  // the player only said what changed is no longer valid: read it all
    else
      players->apply(name, changed);
  }
  g_variant_unref(changed);
}

std::optional<std::vector<features::PcPlayer>> MprisPlayers::players(std::string& why) const {
  if (!bus_) {
    why = why_;
    return std::nullopt;
  }
  std::vector<std::pair<std::uint64_t, features::PcPlayer>> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, e] : players_) found.emplace_back(e.changed, e.player);
  }
  // The active player first: a playing one, else the one that changed last.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // With A playing at change 3, B paused at 9 and C paused at 7, the order is A, B, C.
    if (a.second.playing != b.second.playing) return a.second.playing;
    return a.first > b.first;
  });
  std::vector<features::PcPlayer> out;
  for (auto& [changed, p] : found) out.push_back(std::move(p));
  return out;
}

core::Status MprisPlayers::command(const std::string& id, const std::string& command) {
  if (!bus_) return core::unavailable("The PC's media players cannot be reached: " + why_ + ".");
  const char* method = method_for(command);
  if (!method) return core::bad_input("Unknown player command: " + command);
  GError* error = nullptr;
  // Blocks the caller for up to kCallTimeoutMs; the table follows once the player signals its new
  // state.
  GVariant* r =
      g_dbus_connection_call_sync(bus_, id.c_str(), kPath, kPlayerInterface, method, nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!r) return core::conflict("The player did not take the command: " + error_text(error));
  g_variant_unref(r);
  return core::Done{};
}

core::Status MprisPlayers::set_volume(const std::string& id, double volume) {
  if (!bus_) return core::unavailable("The PC's media players cannot be reached: " + why_ + ".");
  GError* error = nullptr;
  // The variants built for the arguments are floating and the call takes them over, so only the
  // reply needs releasing.
  GVariant* r = g_dbus_connection_call_sync(
      bus_, id.c_str(), kPath, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", kPlayerInterface, "Volume", g_variant_new_double(volume)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!r) return core::conflict("The player did not take the volume: " + error_text(error));
  g_variant_unref(r);
  return core::Done{};
}

}  // namespace halcyra::pc

HALCYRA_MODULE_EXPORT halcyra::pc::PlayersSource* halcyra_mpris_players_open(
    int abi, const char* bus_address) {
  // Checked before anything is created, as a caller with another number may expect a different
  // interface. The caller owns the result, which may still have no bus and then says why.
  if (abi != halcyra::pc::kPlaybackModuleAbi) return nullptr;
  return new halcyra::pc::MprisPlayers(bus_address);
}
