#include "webcam_stream_receiver.h"

#include <memory>

#include "camera_decoder.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"

namespace halcyra::features {

namespace {

// One camera stream from the phone's bytes to the decoder program.
struct CameraPipeline {
  std::shared_ptr<CameraDecoder> decoder;
  std::string fetch_error;  // why the phone's stream broke off, if it did
};

}  // namespace

void on_webcam_packet(boost::asio::io_context& io, WebcamModel& model,
                      const WebcamOutputSettings& settings, const core::IncomingPacket& packet) {
  PacketFields fields(packet.body);
  bool announces = fields.boolean_or("streaming", false) && packet.payload_size.has_value();
  if (!announces) {
    model.on_packet(packet.device_id, packet.type, packet.body);
    return;
  }
  const std::string device = packet.device_id;
  if (!model.expects_stream(device)) return;  // nobody asked: the payload is refused unread
  auto* lan = dynamic_cast<core::LanPhoneLink*>(&packet.link);
  auto where = packet.payload_transfer_info
                   ? PacketFields(*packet.payload_transfer_info).integer("port")
                   : std::nullopt;
  if (!lan || !where || *where <= 0 || *where > 65535) {
    model.stream_ended(device, "The phone announced its camera stream without a usable port.");
    return;
  }
  auto pipeline = std::make_shared<CameraPipeline>();
  std::string error;
  {
    CameraDecoder::Handlers handlers;
    handlers.picture = [&model, device] { model.picture_written(device); };
    // The stream is over once the decoder has written what it had: its reason first, else the
    // phone's side.
    handlers.ended = [&model, device, pipeline](const std::string& decoder_error) {
      std::string why = decoder_error.empty() ? pipeline->fetch_error : decoder_error;
      pipeline->decoder.reset();
      model.stream_ended(device, why);
    };
    pipeline->decoder =
        CameraDecoder::start(io, settings.program, settings.output, std::move(handlers), error);
  }
  if (!pipeline->decoder) {
    model.stream_ended(device, error);
    return;
  }
  link::PayloadFetchOptions options;
  // A paused camera sends nothing (the state shows the pause); only a long silence is a break.
  options.stall_timeout = std::chrono::seconds(60);
  auto fetch = lan->fetch_payload(
      static_cast<int>(*where), std::nullopt,
      [&model, device, pipeline](const char* data, std::size_t n) {
        if (!pipeline->decoder) return false;
        if (!model.expects_stream(device)) {
          pipeline->decoder->stop();
          return false;
        }
        return pipeline->decoder->feed(std::string_view(data, n));
      },
      nullptr,
      [&model, device, pipeline](const link::PayloadResult& r) {
        if (r.status == link::PayloadResult::Status::failed && model.expects_stream(device))
          pipeline->fetch_error = "The camera stream broke off: " + r.error;
        if (!pipeline->decoder) return;
        if (model.expects_stream(device))
          pipeline->decoder->finish();
        else
          pipeline->decoder->stop();
      },
      options);
  if (!fetch) {
    pipeline->fetch_error = "The phone's camera stream could not be fetched.";
    pipeline->decoder->stop();
  }
}

}  // namespace halcyra::features
