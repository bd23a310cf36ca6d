#include "screen_share_receiver.h"

#include <cstdint>

#include "common/log.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"
#include "phone_screen_source.h"

namespace halcyra::features {

void on_screen_packet(ScreenModel& model, PhonePort& port, const core::IncomingPacket& packet) {
  PacketFields fields(packet.body);
  bool announces = fields.boolean_or("streaming", false) && packet.payload_size.has_value();
  if (!announces) {
    model.on_packet(packet.device_id, packet.type, packet.body);
    return;
  }
  auto* lan = dynamic_cast<core::LanPhoneLink*>(&packet.link);
  // A plain number (0 when missing) keeps GCC's optimiser from seeing an unset optional.
  const std::int64_t where =
      packet.payload_transfer_info
          ? PacketFields(*packet.payload_transfer_info).integer("port").value_or(0)
          : 0;
  auto phone = port.phone(packet.device_id);
  if (!lan || where <= 0 || where > 65535 || !phone) {
    log::warning("screen", packet.device_id, " announced a share without a usable port");
    return;
  }
  // The stream is fetched below; the source needs a way to end it, which exists only then.
  auto fetch_slot = std::make_shared<std::shared_ptr<link::PayloadFetch>>();
  auto source = std::make_shared<PhoneScreenSource>(port, packet.device_id, [fetch_slot] {
    if (auto fetch = std::exchange(*fetch_slot, nullptr)) fetch->cancel();
  });
  std::uint64_t session = model.begin_share(source, packet.device_id, phone_label(*phone));
  if (session == 0) {
    // Nobody asked this phone: its stream is refused unread, and the phone is told to stop.
    log::warning("screen", packet.device_id, " announced a share nobody asked for; refused");
    if (phone->connected && phone->accepts(ScreenModel::kRequestPacket))
      port.send_packet(packet.device_id, ScreenModel::kRequestPacket, {{"stop", true}});
    return;
  }
  link::PayloadFetchOptions options;
  options.stall_timeout = std::chrono::milliseconds(0);  // a still screen sends nothing
  *fetch_slot = lan->fetch_payload(
      static_cast<int>(where), std::nullopt,
      [&model, session](const char* data, std::size_t n) {
        model.feed(session, std::string_view(data, n));
        return true;
      },
      nullptr,
      [&model, session, fetch_slot](const link::PayloadResult& r) {
        fetch_slot->reset();
        model.flush(session);
        bool failed = r.status == link::PayloadResult::Status::failed;
        if (failed) log::warning("screen", "the phone's stream failed: ", r.error);
        model.ended(session, failed ? "The screen stream broke off: " + r.error : std::string());
      },
      options);
  if (!*fetch_slot) model.ended(session, "The phone's screen stream could not be fetched.");
}

}  // namespace halcyra::features
