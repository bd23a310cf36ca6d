// A phone running the Halcyra app announces its screen share with a kdeconnect.halcyra.screen
// packet whose payload is the live H.264 stream: we fetch it from the port it names (TLS, the
// phone's pinned certificate only) and feed it to the screen model for as long as it runs; only
// a share the user asked that phone for (or a new stream of its running share) is taken.
// io_context thread only.
#pragma once

#include "core/packet_router.h"
#include "phone_port.h"
#include "screen_model.h"

namespace halcyra::features {

// Takes the share announced by `packet`, or hands anything else (the end of a share) to the
// model.
void on_screen_packet(ScreenModel& model, PhonePort& port, const core::IncomingPacket& packet);

}  // namespace halcyra::features
