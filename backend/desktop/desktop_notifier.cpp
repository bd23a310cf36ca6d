#include "desktop/desktop_notifier.h"

#include <cstdlib>

#include "common/beside_self.h"
#include "common/log.h"
#include "common/session_bus.h"
#include "common/shown_text.h"
#include "desktop/notification_bus.h"

namespace halcyra::desktop {

namespace {

constexpr const char* kNotificationsModule = "halcyra-notifications-dbus.so";

}  // namespace

DesktopNotifier::DesktopNotifier(bool enabled, HostFileOpener opener) {
  if (!enabled) {
    log::info("desktop", "desktop notifications are turned off");
    return;
  }
  // GIO is loaded only where a bus can be: one named by the environment, or one D-Bus may
  // autolaunch for a display.
  std::string why;
  if (!session_bus_address(why) && !std::getenv("DISPLAY")) {
    log::warning("desktop", why, "; carrying on without desktop notifications");
    return;
  }
  auto open = load_module_entry<HalcyraNotificationsOpen>(
      kNotificationsModule, "desktop notifications", "halcyra_notifications_open", why);
  if (open) bus_.reset(open(kNotificationModuleAbi, &opener));
  if (!bus_) {
    if (open) why = module_from_another_build("desktop notifications", kNotificationsModule);
    log::warning("desktop", why, "; carrying on without desktop notifications");
  }
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(Notice notice) {
  if (!bus_) return;
  // Cut here already, so that a phone's megabytes are not copied on to the bus's thread; the
  // module makes the texts fit to show (and cuts again, which changes nothing).
  notice.summary = text_fit_to_show(notice.summary, LineBreaks::as_space, kMaxSummaryChars);
  notice.body = text_fit_to_show(notice.body, LineBreaks::keep, kMaxBodyChars);
  if (!notice.file_to_open.empty() && !openable(notice.file_to_open)) notice.file_to_open.clear();
  bus_->show(notice);
}

void DesktopNotifier::close(const std::string& key) {
  if (bus_) bus_->close(key);
}

}  // namespace halcyra::desktop
