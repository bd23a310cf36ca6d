// The PC's media players over MPRIS on the session bus. A thread of its own follows the players
// (names appearing and going, their property changes) so that reading them never waits on the
// bus; commands are bus calls with a short timeout.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/pc_playback.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace halcyra::pc {

class MprisPlayers {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS (or $XDG_RUNTIME_DIR/bus);
  // never starts a bus of its own.
  MprisPlayers();
  ~MprisPlayers();
  MprisPlayers(const MprisPlayers&) = delete;
  MprisPlayers& operator=(const MprisPlayers&) = delete;

  std::optional<std::vector<features::PcPlayer>> players(std::string& why) const;
  core::Status command(const std::string& id, const std::string& command);
  core::Status set_volume(const std::string& id, double volume);
  // Set once, before players are read; called on the bus thread.
  void on_change(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

 private:
  struct Entry {
    features::PcPlayer player;
    std::string owner;  // unique bus name, which signals come from
    std::uint64_t changed = 0;
  };
  void run();
  void watch(const std::string& name);
  void drop(const std::string& name);
  void apply(const std::string& name, GVariant* properties);
  void changed();
  static void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*,
                                    const char*, GVariant*, void*);
  static void on_properties_changed(GDBusConnection*, const char*, const char*, const char*,
                                    const char*, GVariant*, void*);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::string why_;  // set when there is no bus

  mutable std::mutex mutex_;
  std::map<std::string, Entry> players_;  // by well-known name
  std::uint64_t changes_ = 0;
  std::function<void()> listener_;
};

}  // namespace halcyra::pc
