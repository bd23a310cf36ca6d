#include "feature_set.h"

namespace halcyra::features {

void connect_phone_side(App& app, const std::shared_ptr<FeatureSet>& f) {
  auto& packets = app.packets;
  auto now = [] { return Clock::now(); };
  for (const char* type : {"kdeconnect.clipboard", "kdeconnect.clipboard.connect"})
    packets.on(type,
               [f, now, t = std::string(type)](const std::string& id, const nlohmann::json& b) {
                 f->clipboard.on_packet(id, t, b, now());
               });
  packets.on("kdeconnect.sms.messages", [f, now](const std::string& id, const nlohmann::json& b) {
    f->sms.on_packet(id, "kdeconnect.sms.messages", b, now());
  });
  packets.on("kdeconnect.telephony", [f, now](const std::string& id, const nlohmann::json& b) {
    f->calls.on_packet(id, "kdeconnect.telephony", b, now());
  });
  packets.on("kdeconnect.notification", [f, now](const std::string& id, const nlohmann::json& b) {
    f->notifications.on_packet(id, "kdeconnect.notification", b, now());
  });
  packets.on("kdeconnect.mpris", [f](const std::string& id, const nlohmann::json& b) {
    f->media.on_packet(id, "kdeconnect.mpris", b);
  });
  packets.on(ScreenModel::kStatePacket, [f](const std::string& id, const nlohmann::json& b) {
    f->screen.on_packet(id, ScreenModel::kStatePacket, b);
  });
  packets.on(ScreenModel::kFramePacket, [f](const std::string& id, const nlohmann::json& b) {
    if (auto bytes = base64_decode(packet_text(b, "data")))
      f->screen.on_frame(id, std::move(*bytes));
  });
  packets.on(WebcamModel::kStatePacket, [f](const std::string& id, const nlohmann::json& b) {
    f->webcam.on_packet(id, WebcamModel::kStatePacket, b);
  });

  app.devices.on_connected([f](const std::string& id) { f->media.on_connected(id); });
  app.devices.on_disconnected([f](const std::string& id) {
    f->screen.on_disconnected(id);
    f->webcam.on_disconnected(id);
    f->calls.forget(id);
  });
  app.devices.on_unpaired([f](const std::string& id) {
    f->screen.on_disconnected(id);
    f->webcam.on_disconnected(id);
    f->calls.forget(id);
    f->notifications.forget(id);
    f->media.forget(id);
  });
}

}  // namespace halcyra::features
