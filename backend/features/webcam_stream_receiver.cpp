#include "webcam_stream_receiver.h"

#include "camera_decoder.h"
#include "common/packet_fields.h"
#include "core/lan_phone_link.h"

namespace halcyra::features {

// One announced camera stream, from the phone's bytes to its decoder program.
struct WebcamStreams::Stream {
  std::string device;
  std::shared_ptr<link::PayloadFetch> fetch;
  std::shared_ptr<CameraDecoder> decoder;
  std::string early;        // bytes that came before its decoder started
  bool replaced = false;    // a newer announcement took its place
  bool phone_done = false;  // the phone's side has ended
  std::string fetch_error;  // why the phone's stream broke off, if it did
};

WebcamStreams::WebcamStreams(boost::asio::io_context& io, WebcamModel& model,
                             WebcamOutputSettings settings)
    : io_(io), model_(model), settings_(std::move(settings)) {}

void WebcamStreams::on_packet(const core::IncomingPacket& packet) {
  PacketFields fields(packet.body);
  bool announces = fields.boolean_or("streaming", false) && packet.payload_size.has_value();
  if (!announces) {
    model_.on_packet(packet.device_id, packet.type, packet.body);
    return;
  }
  const std::string device = packet.device_id;
  if (!model_.expects_stream(device)) return;  // nobody asked: the payload is refused unread
  auto* lan = dynamic_cast<core::LanPhoneLink*>(&packet.link);
  auto where = packet.payload_transfer_info
                   ? PacketFields(*packet.payload_transfer_info).integer("port")
                   : std::nullopt;
  if (!lan || !where || *where <= 0 || *where > 65535) {
    model_.stream_ended(device, "The phone announced its camera stream without a usable port.");
    return;
  }
  auto stream = std::make_shared<Stream>();
  stream->device = device;
  Slot& slot = slots_[device];
  // The newest announcement wins: one waiting is dropped unread, one running is stopped and
  // this one waits until its decoder has ended.
  if (auto dropped = std::exchange(slot.waiting, nullptr)) {
    dropped->replaced = true;
    if (dropped->fetch) dropped->fetch->cancel();
  }
  if (slot.running) {
    slot.running->replaced = true;
    if (slot.running->fetch) slot.running->fetch->cancel();
    if (slot.running->decoder) slot.running->decoder->stop();
    slot.waiting = stream;
  } else {
    slot.running = stream;
  }
  std::weak_ptr<WebcamStreams> weak = shared_from_this();
  std::weak_ptr<Stream> weak_stream = stream;
  link::PayloadFetchOptions options;
  // A paused camera sends nothing (the state shows the pause); only a long silence is a break.
  options.stall_timeout = std::chrono::seconds(60);
  stream->fetch = lan->fetch_payload(
      static_cast<int>(*where), std::nullopt,
      [weak, weak_stream](const char* data, std::size_t n) {
        auto self = weak.lock();
        auto s = weak_stream.lock();
        return self && s && self->take_bytes(s, std::string_view(data, n));
      },
      nullptr,
      [weak, weak_stream](const link::PayloadResult& r) {
        auto self = weak.lock();
        auto s = weak_stream.lock();
        if (!self || !s) return;
        self->fetch_over(s, r.status == link::PayloadResult::Status::failed ? r.error : "");
      },
      options);
  if (!stream->fetch) {
    stream->phone_done = true;
    stream->fetch_error = "The phone's camera stream could not be fetched.";
  }
  if (slot.running == stream) start_decoder(stream);
}

void WebcamStreams::start_decoder(const std::shared_ptr<Stream>& stream) {
  std::weak_ptr<WebcamStreams> weak = shared_from_this();
  std::weak_ptr<Stream> weak_stream = stream;
  CameraDecoder::Handlers handlers;
  handlers.picture = [this, weak, weak_stream] {
    auto self = weak.lock();
    auto s = weak_stream.lock();
    if (self && s && !s->replaced) model_.picture_written(s->device);
  };
  // The stream is over once the decoder has written what it had and has been reaped.
  handlers.ended = [weak, weak_stream](const std::string& error) {
    auto self = weak.lock();
    auto s = weak_stream.lock();
    if (self && s) self->decoder_ended(s, error);
  };
  std::string error;
  stream->decoder =
      CameraDecoder::start(io_, settings_.program, settings_.output, std::move(handlers), error);
  if (!stream->decoder) {
    if (stream->fetch) stream->fetch->cancel();
    const std::string device = stream->device;
    slots_[device].running = nullptr;
    tidy(device);
    model_.stream_ended(device, error);
    return;
  }
  if (!stream->early.empty()) stream->decoder->feed(std::exchange(stream->early, {}));
  // Started only while the stream is wanted: what came is decoded, and then it ends.
  if (stream->phone_done) stream->decoder->finish();
}

void WebcamStreams::decoder_ended(const std::shared_ptr<Stream>& stream, const std::string& error) {
  stream->decoder.reset();
  Slot& slot = slots_[stream->device];
  if (slot.running == stream) slot.running = nullptr;
  // Its reason first, else the phone's side; a replaced stream ends nothing.
  if (!stream->replaced)
    model_.stream_ended(stream->device, error.empty() ? stream->fetch_error : error);
  if (!slot.running && slot.waiting) {
    auto next = std::exchange(slot.waiting, nullptr);
    if (model_.expects_stream(next->device)) {
      slot.running = next;
      start_decoder(next);
      return;
    }
    if (next->fetch) next->fetch->cancel();
  }
  tidy(stream->device);
}

bool WebcamStreams::take_bytes(const std::shared_ptr<Stream>& stream, std::string_view bytes) {
  if (stream->replaced) return false;
  if (!model_.expects_stream(stream->device)) {
    if (stream->decoder) stream->decoder->stop();
    return false;
  }
  if (stream->decoder) return stream->decoder->feed(bytes);
  // Waiting for the decoder before it to end: kept within what a decoder may have queued.
  if (stream->early.size() + bytes.size() > CameraDecoder::kMaxQueued) return false;
  stream->early.append(bytes);
  return true;
}

void WebcamStreams::fetch_over(const std::shared_ptr<Stream>& stream, const std::string& error) {
  stream->phone_done = true;
  if (stream->replaced) return;
  bool wanted = model_.expects_stream(stream->device);
  if (!error.empty() && wanted) stream->fetch_error = "The camera stream broke off: " + error;
  if (!stream->decoder) return;  // it starts later, and ends with what came
  if (wanted)
    stream->decoder->finish();
  else
    stream->decoder->stop();
}

void WebcamStreams::tidy(const std::string& device) {
  auto it = slots_.find(device);
  if (it != slots_.end() && !it->second.running && !it->second.waiting) slots_.erase(it);
}

}  // namespace halcyra::features
