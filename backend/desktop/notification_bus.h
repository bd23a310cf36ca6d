// The session-bus side of desktop notifications, in the module halcyra-notifications-dbus.so
// (GIO), which DesktopNotifier loads only when notifications are on and a session bus may be
// there. Built with the backend and installed beside it; the entry point checks
// kNotificationModuleAbi, so a module from another build is refused.
#pragma once

#include <string>

#include "desktop/desktop_notifier.h"
#include "desktop/host_file_opener.h"

namespace halcyra::desktop {

// Raised whenever this interface changes.
inline constexpr int kNotificationModuleAbi = 2;

// Every member may be called from any thread and never blocks on the bus. Without a bus or a
// notification server it says so once in the log and does nothing else.
class NotificationBus {
 public:
  virtual ~NotificationBus() = default;
  // `notice` as DesktopNotifier passes it on: its file, if any, is openable.
  virtual void show(const DesktopNotifier::Notice& notice) = 0;
  virtual void close(const std::string& key) = 0;
};

}  // namespace halcyra::desktop

extern "C" {
// Connects to the session bus (on a thread of its own) and raises notices there. "Open" goes
// through `opener` when it names a host socket, else through xdg-open. Null only when `abi` is
// not the module's.
using HalcyraNotificationsOpen =
    halcyra::desktop::NotificationBus* (*)(int abi, const halcyra::desktop::HostFileOpener* opener);
}
