/*
 * Sorts media packets into player states, which go straight to the model, and album art, which has
 * to be fetched first. An art packet must pass the size, link and port checks and be wanted by the
 * model before a connection is made. The bytes then gather in memory, and the model gets either
 * the whole picture or an empty one.
 */
#include "album_art_receiver.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"

namespace halcyra::features {

void on_mpris_packet(MediaModel& model, const core::IncomingPacket& packet) {
  PacketFields fields(packet.body);
  if (!fields.boolean_or("transferringAlbumArt", false)) {
    model.on_packet(packet.device_id, packet.type, packet.body);
    return;
  }
  const std::string player = fields.text_or("player");
  const std::string url = fields.text_or("albumArtUrl");
  if (!packet.payload_size || *packet.payload_size == 0) return;
  const std::int64_t announced = *packet.payload_size;  // -1: until the phone closes
  if (announced > static_cast<std::int64_t>(MediaModel::kMaxAlbumArtBytes)) {
    log::warning("media", packet.device_id, " offered album art of ", announced,
                 " bytes; more than is kept");
    return;
  }
  // The payload is fetched through the LAN link, so art offered over another kind of link is
  // dropped.
  auto* lan = dynamic_cast<core::LanPhoneLink*>(&packet.link);
  const std::int64_t port =
      packet.payload_transfer_info
          ? PacketFields(*packet.payload_transfer_info).integer("port").value_or(0)
          : 0;
  if (!lan || port <= 0 || port > 65535) return;
  if (!model.album_art_wanted(packet.device_id, player, url)) return;

  // Stays empty when the phone announced no length; the limit in the receiver below then bounds
  // the picture.
  std::optional<std::uint64_t> size;
  if (announced > 0) size = static_cast<std::uint64_t>(announced);
  // Shared by the two callbacks, which outlive this function. The model is captured by reference
  // and must outlive the fetch.
  auto bytes = std::make_shared<std::string>();
  link::PayloadFetchOptions options;
  options.stall_timeout = std::chrono::seconds(10);
  auto fetch = lan->fetch_payload(
      static_cast<int>(port), size,
      [bytes](const char* data, std::size_t n) {
        // Counts what really arrives, whatever size was announced.
        if (bytes->size() + n > MediaModel::kMaxAlbumArtBytes) return false;
        bytes->append(data, n);
        return true;
      },
      nullptr,
      [&model, device = packet.device_id, player, url, bytes](const link::PayloadResult& r) {
        bool done = r.status == link::PayloadResult::Status::done;
        if (!done) log::warning("media", "album art from ", device, " failed: ", r.error);
        // A failed fetch is passed on as an empty picture. The second warning is only for a
        // complete one that the model turned down.
        if (!model.album_art_arrived(device, player, url, done ? *bytes : std::string_view{}) &&
            done)
          log::warning("media", "album art from ", device, " is not a picture that is kept");
      },
      options);
  // If no fetch could be started, the model still gets its empty answer.
  if (!fetch) model.album_art_arrived(packet.device_id, player, url, {});
}

}  // namespace halcyra::features
