// The PC's media players over MPRIS on the session bus, in the module halcyra-mpris-dbus.so. A
// thread of its own follows the players (names appearing and going, their property changes) so
// that reading them never waits on the bus; commands are bus calls with a short timeout.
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

#include "pc/playback_modules.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace halcyra::pc {

class MprisPlayers : public PlayersSource {
 public:
  // Connects to the session bus at `address`; never starts a bus of its own.
  explicit MprisPlayers(const std::string& address);
  ~MprisPlayers() override;
  MprisPlayers(const MprisPlayers&) = delete;
  MprisPlayers& operator=(const MprisPlayers&) = delete;

  std::optional<std::vector<features::PcPlayer>> players(std::string& why) const override;
  core::Status command(const std::string& id, const std::string& command) override;
  core::Status set_volume(const std::string& id, double volume) override;
  void on_change(std::function<void()> listener) override {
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
  std::string why_;  // set when the bus cannot be reached

  mutable std::mutex mutex_;
  std::map<std::string, Entry> players_;  // by well-known name
  std::uint64_t changes_ = 0;
  std::function<void()> listener_;
};

}  // namespace halcyra::pc
