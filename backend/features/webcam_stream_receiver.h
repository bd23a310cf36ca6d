// The phone's camera stream (a kdeconnect.halcyra.webcam packet with a payload) fetched from the
// port it names (TLS, pinned certificate), decoded and written to the virtual camera while the
// webcam model still wants it. io_context thread only.
#pragma once

#include <string>

#include "core/packet_router.h"
#include "webcam_model.h"

namespace halcyra::features {

// `output`: the configured picture sink (webcam_output.h), empty for the loopback device.
void on_webcam_packet(WebcamModel& model, const std::string& output,
                      const core::IncomingPacket& packet);

}  // namespace halcyra::features
