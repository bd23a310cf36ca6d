#include "feature_set.h"

#include "first_sync.h"
#include "screen_share_receiver.h"
#include "screen_sources.h"
#include "webcam_output.h"
#include "webcam_stream_receiver.h"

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
             [f](const IncomingPacket& p) { on_screen_packet(f->screen, f->port, p); });
  const std::string webcam_output = domain.config.webcam_output;
  f->webcam.set_output_check([webcam_output] { return picture_sink_problem(webcam_output); });
  packets.on(WebcamModel::kStatePacket, [f, webcam_output](const IncomingPacket& p) {
    on_webcam_packet(f->webcam, webcam_output, p);
  });

  f->shares = std::make_shared<ShareReceiver>(domain.config.download_dir, f->files, nullptr);
  packets.on(FileTransfers::kSharePacket,
             [shares = f->shares](const IncomingPacket& p) { shares->on_packet(p); });
  f->port.cancel_received = [shares =
                                 std::weak_ptr<ShareReceiver>(f->shares)](const std::string& id) {
    if (auto s = shares.lock()) s->cancel(id);
  };

  auto& devices = domain.devices;
  // The player list is asked for with the rest of the first sync.
  devices.on_connected([f](const std::string& id) { request_first_sync(f->port, id); });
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
