// What the desktop is told about the phones: a phone's notification (not the ones it resends
// when asked for its list), an incoming or missed call, a ping, and a file that arrived. Calls
// and pings are heard beside the features (the packet router takes more than one handler per
// type); notifications and received files come as the domain's events, seen on their way to the
// page, so the desktop shows what the page lists.
#pragma once

#include <utility>

#include "core/domain.h"
#include "core/events.h"
#include "desktop/desktop_notifier.h"
#include "desktop/host_file_opener.h"

namespace halcyra::desktop {

// Registers the packet handlers; `notifier` must outlive the domain's packet routing.
void install_desktop_alerts(core::Domain& domain, DesktopNotifier& notifier);

// Passes every event on to `next` (the page's stream) and announces phones' notifications
// ("notification_posted" {notification_id, app_name, title, text, device_name, silent,
// icon_file?}, "notification_removed" {notification_id}) and received files ("file_received"
// {device_id, device_name, file_name, path}), and a phone ringing this PC to find it
// ("find_my_pc_started" {device_name, sound, sound_problem?}, "find_my_pc_stopped").
class DesktopEventSink : public core::EventSink {
 public:
  // `host`, when it names the host's socket, is asked to bring the window to the front when a
  // phone rings this PC.
  DesktopEventSink(core::EventSink& next, DesktopNotifier& notifier, HostFileOpener host = {})
      : next_(next), notifier_(notifier), host_(std::move(host)) {}
  void publish(const std::string& type, nlohmann::json payload) override;

 private:
  void show_phone_notification(const nlohmann::json& payload);
  void show_find_my_pc(const nlohmann::json& payload);
  static constexpr const char* kFindMyPcKey = "find-my-pc";

  core::EventSink& next_;
  DesktopNotifier& notifier_;
  HostFileOpener host_;
};

}  // namespace halcyra::desktop
