// Desktop notifications: what the user should see even with the window closed (a phone's
// notification, an incoming call, a file that arrived) raised through the desktop's
// notification server (org.freedesktop.Notifications on the session D-Bus).
//
// The D-Bus work is done by a module of its own (notification_bus.h), loaded only when there may
// be a session bus, on a thread of its own; every public member may be called from any thread
// and never blocks on the bus. Without a session bus, its module or a notification server the
// notifier says so once in the log and does nothing else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/host_file_opener.h"

namespace halcyra::desktop {

class NotificationBus;

class DesktopNotifier {
 public:
  enum class Urgency { low = 0, normal = 1, critical = 2 };

  struct Notice {
    std::string key;      // ours: a later notice with the same key replaces this one
    std::string summary;  // one line, plain text
    std::string body;     // plain text; escaped for servers that read markup
    Urgency urgency = Urgency::normal;
    std::string category;                // freedesktop category ("im.received", ...) or ""
    std::filesystem::path file_to_open;  // set: an "Open" action opens this file
  };

  // `enabled` false: a notifier that shows nothing (the user turned them off). "Open" goes
  // through `opener` when it names a host socket, else the backend runs xdg-open itself.
  explicit DesktopNotifier(bool enabled, HostFileOpener opener = {});
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void show(Notice notice);
  // Takes down the notice shown under `key`, if any.
  void close(const std::string& key);

  // A file may be offered to "Open" when it is an existing regular file named by an absolute,
  // canonical path (no "..", no symbolic link on the way).
  static bool openable(const std::filesystem::path& file);
  // Escapes &, < and > so a server that reads body markup shows the text as it is.
  static std::string escape_markup(const std::string& text);

 private:
  std::unique_ptr<NotificationBus> bus_;  // null: nothing is shown
};

}  // namespace halcyra::desktop
