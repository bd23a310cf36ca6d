#include "feature_set.h"

#include "first_sync.h"

namespace halcyra::features {

std::shared_ptr<FeatureSet> install_features(core::Domain& domain) {
  auto f = std::make_shared<FeatureSet>(domain.devices);
  auto& packets = domain.packets;
  using core::IncomingPacket;
  auto now = [] { return Clock::now(); };

  f->clipboard_sync =
      std::make_shared<ClipboardSync>(domain.io.get_executor(), f->port, f->clipboard);
  f->clipboard_sync->start();
  for (const char* type : {"kdeconnect.clipboard", "kdeconnect.clipboard.connect"})
    packets.on(type, [f, now](const IncomingPacket& p) {
      f->clipboard.on_packet(p.device_id, p.type, p.body, now());
      f->clipboard_sync->on_phone_packet(p.device_id, p.type, p.body);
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
  packets.on(ScreenModel::kFramePacket, [f](const IncomingPacket& p) {
    if (auto bytes = base64_decode(PacketFields(p.body).text_or("data")))
      f->screen.on_frame(p.device_id, std::move(*bytes));
  });
  packets.on(WebcamModel::kStatePacket,
             [f](const IncomingPacket& p) { f->webcam.on_packet(p.device_id, p.type, p.body); });

  f->shares =
      std::make_shared<ShareReceiver>(domain.config.download_dir, f->files,
                                      [sync = std::weak_ptr<ClipboardSync>(f->clipboard_sync)](
                                          const std::string& id, const std::string& text) {
                                        if (auto s = sync.lock()) s->on_shared_text(id, text);
                                      });
  packets.on(FileTransfers::kSharePacket,
             [shares = f->shares](const IncomingPacket& p) { shares->on_packet(p); });
  f->port.cancel_received = [shares =
                                 std::weak_ptr<ShareReceiver>(f->shares)](const std::string& id) {
    if (auto s = shares.lock()) s->cancel(id);
  };

  auto& devices = domain.devices;
  // The player list is asked for with the rest of the first sync.
  devices.on_connected([f](const std::string& id) {
    request_first_sync(f->port, id);
    f->clipboard_sync->on_connected(id);
  });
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
