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

// Passes every event on to `next` (the page's stream) and announces phones' notifications (and
// takes them down when they go), received files, and a phone ringing this PC to find it.
class DesktopEventSink : public core::EventSink {
 public:
  // `host`, when it names the host's socket, is asked to bring the window to the front when a
  // phone rings this PC.
  DesktopEventSink(core::EventSink& next, DesktopNotifier& notifier, HostFileOpener host = {})
      : next_(next), notifier_(notifier), host_(std::move(host)) {}
  void publish(core::UiEvent event) override;

 private:
  void show(const core::NotificationPosted& posted);
  void show(const core::NotificationRemoved& removed);
  void show(const core::FileReceived& file);
  void show(const core::FindMyPcStarted& ringing);
  void show(const core::FindMyPcStopped& stopped);
  void show(const auto&) {}  // the other events are the page's alone
  static constexpr const char* kFindMyPcKey = "find-my-pc";

  core::EventSink& next_;
  DesktopNotifier& notifier_;
  HostFileOpener host_;
};

}  // namespace halcyra::desktop
