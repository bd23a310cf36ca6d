#include "feature_set.h"

#include "screen_sources.h"

namespace halcyra::features {

std::shared_ptr<FeatureSet> install_features(core::Domain& domain) {
  auto f = std::make_shared<FeatureSet>(domain.devices);
  f->screen_sources = std::make_shared<ScreenSources>(domain.io, f->screen, f->port);
  auto& packets = domain.packets;
  using core::IncomingPacket;
  auto now = [] { return Clock::now(); };

  for (const char* type : {"kdeconnect.clipboard", "kdeconnect.clipboard.connect"})
    packets.on(type, [f, now](const IncomingPacket& p) {
      f->clipboard.on_packet(p.device_id, p.type, p.body, now());
    });
  packets.on("kdeconnect.sms.messages", [f, now](const IncomingPacket& p) {
    f->sms.on_packet(p.device_id, p.type, p.body, now());
  });
  packets.on("kdeconnect.telephony", [f, now](const IncomingPacket& p) {
    f->calls.on_packet(p.device_id, p.type, p.body, now());
  });
  packets.on("kdeconnect.notification", [f, now](const IncomingPacket& p) {
    f->notifications.on_packet(p.device_id, p.type, p.body, now());
  });
  packets.on("kdeconnect.mpris",
             [f](const IncomingPacket& p) { f->media.on_packet(p.device_id, p.type, p.body); });
  packets.on(ScreenModel::kStatePacket,
             [f](const IncomingPacket& p) { f->screen.on_packet(p.device_id, p.type, p.body); });
  packets.on(WebcamModel::kStatePacket,
             [f](const IncomingPacket& p) { f->webcam.on_packet(p.device_id, p.type, p.body); });

  auto& devices = domain.devices;
  devices.on_connected([f](const std::string& id) { f->media.on_connected(id); });
  devices.on_disconnected([f](const std::string& id) {
    f->screen.on_disconnected(id);
    f->webcam.on_disconnected(id);
    f->calls.forget(id);
  });
  devices.on_unpaired([f](const std::string& id) {
    f->screen.on_disconnected(id);
    f->webcam.on_disconnected(id);
    f->calls.forget(id);
    f->notifications.forget(id);
    f->media.forget(id);
  });
  return f;
}

}  // namespace halcyra::features
