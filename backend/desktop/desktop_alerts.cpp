#include "desktop/desktop_alerts.h"

#include "common/log.h"
#include "common/packet_fields.h"

#include <thread>

namespace halcyra::desktop {

namespace {

std::string device_name(core::Domain& domain, const std::string& device_id) {
  auto device = domain.devices.device(device_id);
  return device && !device->name().empty() ? device->name() : std::string("your phone");
}

void on_call(core::Domain& domain, DesktopNotifier& notifier, const core::IncomingPacket& p) {
  PacketFields fields(p.body);
  const std::string key = "call:" + p.device_id;
  auto event = fields.text_or("event");
  if (fields.boolean_or("isCancel", false) || event == "talking") {
    notifier.close(key);
    return;
  }
  if (event != "ringing" && event != "missedCall") return;
  auto caller = fields.text_or("contactName");
  if (caller.empty()) caller = fields.text_or("phoneNumber");
  if (caller.empty()) caller = "Unknown caller";
  DesktopNotifier::Notice n;
  n.key = key;
  n.summary = event == "ringing" ? "Incoming call" : "Missed call";
  n.body = caller + " on " + device_name(domain, p.device_id);
  n.urgency =
      event == "ringing" ? DesktopNotifier::Urgency::critical : DesktopNotifier::Urgency::normal;
  notifier.show(std::move(n));
}

// The user pinged the desktop from the phone, maybe with a few words.
void on_ping(core::Domain& domain, DesktopNotifier& notifier, const core::IncomingPacket& p) {
  DesktopNotifier::Notice n;
  n.key = "ping:" + p.device_id;
  n.summary = "Ping from " + device_name(domain, p.device_id);
  n.body = PacketFields(p.body).text_or("message");
  notifier.show(std::move(n));
}

}  // namespace

// The notification as the phone's list shows it (texts already cut to what shows), raised again
// when its icon arrives.
void DesktopEventSink::show(const core::NotificationPosted& posted) {
  // Already on the phone before it was asked for its list: not news.
  if (posted.silent) return;
  const auto& app = posted.app_name;
  const auto& title = posted.title;
  const auto& device = posted.device_name;
  DesktopNotifier::Notice n;
  n.key = "notification:" + posted.notification_id;
  n.summary = !app.empty() && !title.empty() ? app + ": " + title
              : !title.empty()               ? title
              : !app.empty()                 ? app
                             : "Notification from " + (device.empty() ? "your phone" : device);
  n.body = posted.text;
  n.category = "im.received";
  n.image = posted.icon_file.value_or(std::string{});
  notifier_.show(std::move(n));
}

void DesktopEventSink::show(const core::NotificationRemoved& removed) {
  notifier_.close("notification:" + removed.notification_id);
}

void DesktopEventSink::show(const core::FileReceived& file) {
  DesktopNotifier::Notice n;
  n.key = "file:" + file.path;
  n.summary = "File received";
  n.body = file.file_name + (file.device_name.empty() ? "" : " from " + file.device_name);
  n.category = "transfer.complete";
  n.file_to_open = file.path;
  notifier_.show(std::move(n));
}

// A phone's user rings this PC to find it: the notice says which phone, and whether the ring
// tone plays. One key for all of them: there is one ringing at a time.
void DesktopEventSink::show(const core::FindMyPcStarted& ringing) {
  DesktopNotifier::Notice n;
  n.key = kFindMyPcKey;
  n.summary = (ringing.device_name.empty() ? std::string("A phone") : ringing.device_name) +
              " is looking for this PC";
  n.body = ringing.sound ? "This PC rings until you stop it in Halcyra, for up to a minute."
                         : "No ring tone plays: " + ringing.sound_problem.value_or("");
  n.urgency = DesktopNotifier::Urgency::critical;
  notifier_.show(std::move(n));
  if (host_.socket.empty()) return;
  // The host may take a moment to answer; nothing here waits for it. One ringing starts this,
  // and another cannot start before it ends.
  std::thread([host = host_] {
    std::string error;
    if (!host.present(error)) log::warning("desktop", "the window was not raised: ", error);
  }).detach();
}

void DesktopEventSink::show(const core::FindMyPcStopped&) { notifier_.close(kFindMyPcKey); }

void install_desktop_alerts(core::Domain& domain, DesktopNotifier& notifier) {
  domain.packets.on("kdeconnect.telephony", [&domain, &notifier](const core::IncomingPacket& p) {
    on_call(domain, notifier, p);
  });
  domain.packets.on("kdeconnect.ping", [&domain, &notifier](const core::IncomingPacket& p) {
    on_ping(domain, notifier, p);
  });
}

void DesktopEventSink::publish(core::UiEvent event) {
  std::visit([this](const auto& e) { show(e); }, event);
  next_.publish(std::move(event));
}

}  // namespace halcyra::desktop
