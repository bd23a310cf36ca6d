// Desktop notifications: what the user should see even with the window closed (a phone's
// notification, an incoming call, a file that arrived) raised through the desktop's
// notification server (org.freedesktop.Notifications on the session D-Bus).
//
// The D-Bus work is done by a module of its own (notification_bus.h), loaded only when there may
// be a session bus, on a thread of its own; every public member may be called from any thread
// and never blocks on the bus. Without a session bus, its module or a notification server the
// notifier says so once in the log and does nothing else.
#pragma once

#include <cstddef>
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
    std::string summary;  // plain text (see shown_summary)
    std::string body;     // plain text (see shown_body)
    Urgency urgency = Urgency::normal;
    std::string category;                // freedesktop category ("im.received", ...) or ""
    std::filesystem::path file_to_open;  // set: an "Open" action opens this file
    std::filesystem::path image;         // set: a picture of ours shown with it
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
  // What a desktop popup can show anyway; a phone may send far more.
  static constexpr std::size_t kMaxSummaryChars = 200;
  static constexpr std::size_t kMaxBodyChars = 1000;

  // Escapes &, < and > so a server that reads markup shows the text as it is.
  static std::string escape_markup(const std::string& text);
  // The summary and the body as the server is given them: fit to show (common/shown_text.h: no
  // controls, escape sequences, bidirectional or invisible characters), the summary on one line,
  // both cut to what a popup shows, and markup escaped in both: the notification standard leaves
  // the summary plain, but servers exist that read markup there too, and a phone's "<a href=...>"
  // must not become a link.
  static std::string shown_summary(const std::string& summary);
  static std::string shown_body(const std::string& body);

 private:
  std::unique_ptr<NotificationBus> bus_;  // null: nothing is shown
};

}  // namespace halcyra::desktop
