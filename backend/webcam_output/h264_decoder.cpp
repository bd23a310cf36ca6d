/*
 * Turns H.264 messages into I420 pictures with libavcodec and libswscale. Each decode call first
 * checks an announced picture size, then either holds back a message with only parameter sets or
 * sends it to the codec together with any held ones. It then drains the finished pictures,
 * converts each into one reused buffer and hands that to the callback. A size over the limit sets
 * a lasting failed flag, after which each call returns an error.
 */
#include "h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "h264_sps.h"
#include "h264_stream.h"

namespace halcyra::webcam_output {

using features::find_sps_size;
using features::H264Scan;
using features::scan_h264;

// Owns the libav objects and frees them together. Any of them may be null after a failed
// allocation, which the free functions accept and decode() checks for.
struct H264Decoder::State {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scale = nullptr;
  std::string i420;
  std::string pending;  // parameter sets, sent in front of the next picture
  bool failed = false;  // pictures too large were announced
  ~State() {
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
  if (state_->codec) {
    state_->context = avcodec_alloc_context3(state_->codec);
    if (state_->context) {
      // Low delay and a single thread keep the codec from holding pictures back: with frame
      // threading, output would lag behind the input by several pictures.
      state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
      state_->context->thread_count = 1;
      state_->context->max_pixels = kMaxPixels;
      // Freeing also sets the pointer to null, and decode() takes a null context to mean that
      // there is no decoder.
      if (avcodec_open2(state_->context, state_->codec, nullptr) < 0)
        avcodec_free_context(&state_->context);
    }
  }
}

H264Decoder::~H264Decoder() = default;

bool H264Decoder::failed() const { return state_->failed; }

std::string H264Decoder::decode(std::string_view annex_b,
                                const std::function<void(int, int, const std::string&)>& picture) {
  State& s = *state_;
  if (!s.context || !s.packet || !s.frame) return "the H.264 decoder is not available";
  if (s.failed) return "the camera's pictures are too large";
  H264Scan scan = scan_h264(annex_b);
  if (scan.sequence_params) {
    // Both tests are needed: 1104x1920 passes the side limit, but its 2119680 pixels exceed the
    // 2088960 allowed. The cast to long comes before the multiplication, so the product is not
    // limited to int.
    if (auto size = find_sps_size(annex_b);
        size && (size->width > kMaxSide || size->height > kMaxSide ||
                 static_cast<long>(size->width) * size->height > kMaxPixels)) {
      s.failed = true;
      s.pending.clear();
      return "the camera's pictures (" + std::to_string(size->width) + "x" +
             std::to_string(size->height) + ") are larger than the webcam takes (" +
             std::to_string(kMaxSide) + "x1080)";
    }
  }
  // The decoder takes parameter sets only together with a picture.
  if (scan.param_sets && !scan.key_frame && !scan.delta_frame) {
    s.pending.assign(annex_b);
    return {};
  }
  // Held parameter sets go in front of this message once. The clear is needed because a moved-from
  // string has no guaranteed content.
  std::string data = std::move(s.pending);
  s.pending.clear();
  data.append(annex_b);
  // av_new_packet adds the zeroed padding that libavcodec may read past the end of the data, which
  // is why the bytes are copied instead of pointing the packet at the string.
  if (av_new_packet(s.packet, static_cast<int>(data.size())) < 0) return "out of memory";
  std::memcpy(s.packet->data, data.data(), data.size());
  int rc = avcodec_send_packet(s.context, s.packet);
  av_packet_unref(s.packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return "the camera stream could not be decoded";
  // One packet may yield no picture or several. Reading until EAGAIN also makes room for the
  // packet of the next call.
  for (;;) {
    rc = avcodec_receive_frame(s.context, s.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return "the camera stream could not be decoded";
    int w = s.frame->width, h = s.frame->height;
    // Odd sizes are skipped because the chroma planes are exactly half as wide and high. The frame
    // needs no release here, as avcodec_receive_frame does that first.
    if (w <= 0 || h <= 0 || (w % 2) || (h % 2)) continue;
    // Always plain I420 of the picture's own size, whatever the phone encoded.
    s.scale = sws_getCachedContext(s.scale, w, h, static_cast<AVPixelFormat>(s.frame->format), w, h,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s.scale) return "the camera's picture format is not supported";
    // Y, U and V lie back to back without row padding. For 320x240 that is 76800 + 19200 + 19200 =
    // 115200 bytes, with U starting at 76800 and V at 96000.
    s.i420.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    auto* y = reinterpret_cast<std::uint8_t*>(s.i420.data());
    std::uint8_t* planes[4] = {y, y + w * h, y + w * h + w * h / 4, nullptr};
    int strides[4] = {w, w / 2, w / 2, 0};
    sws_scale(s.scale, s.frame->data, s.frame->linesize, 0, h, planes, strides);
    // The next picture overwrites this buffer, so the callback must copy whatever it wants to
    // keep.
    picture(w, h, s.i420);
    av_frame_unref(s.frame);
  }
  return {};
}

}  // namespace halcyra::webcam_output
