#include "webcam_stream_receiver.h"

#include <memory>

#include "common/log.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"
#include "h264_stream.h"
#include "webcam_output.h"

namespace halcyra::features {

namespace {

// One camera stream from bytes to pictures.
struct CameraPipeline {
  std::unique_ptr<PictureSink> sink;
  H264Decoder decoder;
  std::unique_ptr<AnnexBSplitter> splitter;
  std::string error;
};

}  // namespace

void on_webcam_packet(WebcamModel& model, const std::string& output,
                      const core::IncomingPacket& packet) {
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
  pipeline->sink = open_picture_sink(output, pipeline->error);
  if (!pipeline->sink) {
    model.stream_ended(device, pipeline->error);
    return;
  }
  pipeline->splitter =
      std::make_unique<AnnexBSplitter>([&model, device, p = pipeline.get()](H264Message m) {
        if (!p->error.empty()) return;
        std::string e = p->decoder.decode(*m.bytes, [&](int w, int h, const std::string& i420) {
          if (!p->error.empty()) return;
          p->error = p->sink->write(w, h, i420);
          if (p->error.empty()) model.picture_written(device);
        });
        if (!e.empty()) log::warning("webcam", e);  // recovers at a key frame
      });
  link::PayloadFetchOptions options;
  // A paused camera sends nothing (the state shows the pause); only a long silence is a break.
  options.stall_timeout = std::chrono::seconds(60);
  auto fetch = lan->fetch_payload(
      static_cast<int>(*where), std::nullopt,
      [&model, device, pipeline](const char* data, std::size_t n) {
        if (!model.expects_stream(device) || !pipeline->error.empty()) return false;
        pipeline->splitter->feed(std::string_view(data, n));
        return pipeline->error.empty();
      },
      nullptr,
      [&model, device, pipeline](const link::PayloadResult& r) {
        std::string error = pipeline->error;
        if (error.empty() && r.status == link::PayloadResult::Status::failed &&
            model.expects_stream(device))
          error = "The camera stream broke off: " + r.error;
        model.stream_ended(device, error);
      },
      options);
  if (!fetch) model.stream_ended(device, "The phone's camera stream could not be fetched.");
}

}  // namespace halcyra::features
