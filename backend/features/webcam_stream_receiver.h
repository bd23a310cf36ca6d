// The phone's camera stream (a kdeconnect.halcyra.webcam packet with a payload) fetched from the
// port it names (TLS, pinned certificate) and handed to the camera decoder program, which writes
// it to the virtual camera, while the webcam model still wants it. io_context thread only.
#pragma once

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio/io_context.hpp>

#include <string>

#include "core/packet_router.h"
#include "webcam_model.h"

namespace halcyra::features {

struct WebcamOutputSettings {
  std::string program;  // the decoder program (camera_decoder.h); empty when it cannot be found
  std::string output;   // the configured picture sink (picture_sink.h), empty: the loopback
};

void on_webcam_packet(boost::asio::io_context& io, WebcamModel& model,
                      const WebcamOutputSettings& settings, const core::IncomingPacket& packet);

}  // namespace halcyra::features
