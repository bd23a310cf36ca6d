// The phone's camera stream (a kdeconnect.halcyra.webcam packet with a payload) fetched from the
// port it names (TLS, pinned certificate) and handed to the camera decoder program, which writes
// it to the virtual camera, while the webcam model still wants it.
//
// One decoder process per phone at most: a new announcement replaces the stream before it (its
// connection is closed and its decoder stopped), and the new stream's decoder starts only once
// the old one has ended and been reaped. Its bytes wait meanwhile, bounded like the decoder's
// own queue; announcements that come while one waits replace the waiting one.
//
// io_context thread only.
#pragma once

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/packet_router.h"
#include "webcam_model.h"

namespace halcyra::features {

struct WebcamOutputSettings {
  std::string program;  // the decoder program (camera_decoder.h); empty when it cannot be found
  std::string output;   // the configured picture sink (picture_sink.h), empty: the loopback
};

class WebcamStreams : public std::enable_shared_from_this<WebcamStreams> {
 public:
  WebcamStreams(boost::asio::io_context& io, WebcamModel& model, WebcamOutputSettings settings);

  // Every kdeconnect.halcyra.webcam packet: a stream announcement is taken here, the rest goes
  // to the model.
  void on_packet(const core::IncomingPacket& packet);

 private:
  struct Stream;
  // Per phone: the stream whose decoder runs (or is ending), and a newer one waiting for it.
  struct Slot {
    std::shared_ptr<Stream> running;
    std::shared_ptr<Stream> waiting;
  };

  void start_decoder(const std::shared_ptr<Stream>& stream);
  void decoder_ended(const std::shared_ptr<Stream>& stream, const std::string& error);
  bool take_bytes(const std::shared_ptr<Stream>& stream, std::string_view bytes);
  void fetch_over(const std::shared_ptr<Stream>& stream, const std::string& error);
  void tidy(const std::string& device);

  boost::asio::io_context& io_;
  WebcamModel& model_;
  WebcamOutputSettings settings_;
  std::map<std::string, Slot> slots_;
};

}  // namespace halcyra::features
