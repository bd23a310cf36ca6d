// A phone's kdeconnect.mpris packets: player states go to the media model; a packet with
// transferringAlbumArt carries the picture the model asked for as a payload, which is fetched
// from the port it names (TLS, the phone's pinned certificate only), bounded in size, and
// handed to the model. Art nobody asked for is not fetched. io_context thread only.
#pragma once

#include "core/packet_router.h"
#include "media_model.h"

namespace halcyra::features {

void on_mpris_packet(MediaModel& model, const core::IncomingPacket& packet);

}  // namespace halcyra::features
