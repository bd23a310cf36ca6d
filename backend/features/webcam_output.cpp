/*
 * Decodes H.264 messages into I420 pictures and writes such pictures to a descriptor. The two
 * halves meet only in the caller: decode() passes size and bytes to a callback, which can hand
 * them to a sink's write(). open_picture_sink() opens the configured path, or searches the video
 * nodes by card name when it is empty. Both halves keep state between calls, the sink its last
 * picture size and the decoder its codec context and waiting parameter sets, so messages must
 * arrive in stream order.
 */
#include "webcam_output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "h264_stream.h"

namespace halcyra::features {

namespace {

// Owns the descriptor from construction on. A plain file or pipe gets bare picture bytes with no
// header, so its reader has to know the size.
class FdSink : public PictureSink {
 public:
  FdSink(int fd, bool v4l2) : fd_(fd), v4l2_(v4l2) {}
  ~FdSink() override { ::close(fd_); }

  std::string write(int width, int height, const std::string& i420) override {
    // The size starts at 0x0, so a device gets its format before the first picture and again when
    // the size changes. A refused format leaves the stored size alone, and the next picture tries
    // again.
    if (v4l2_ && (width != width_ || height != height_)) {
      v4l2_format fmt{};
      fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      fmt.fmt.pix.width = static_cast<__u32>(width);
      fmt.fmt.pix.height = static_cast<__u32>(height);
      fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
      fmt.fmt.pix.field = V4L2_FIELD_NONE;
      fmt.fmt.pix.bytesperline = static_cast<__u32>(width);
      fmt.fmt.pix.sizeimage = static_cast<__u32>(i420.size());
      fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
      if (ioctl(fd_, VIDIOC_S_FMT, &fmt) != 0)
        return std::string("the virtual camera refused the picture format: ") +
               std::strerror(errno);
    }
    width_ = width;
    height_ = height;
    std::size_t done = 0;
    // write() may take only part of a picture, so the rest goes out from `done` on; a call
    // interrupted by a signal is repeated.
    while (done < i420.size()) {
      ssize_t n = ::write(fd_, i420.data() + done, i420.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return std::string("writing to the virtual camera failed: ") + std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  bool v4l2_;
  int width_ = 0, height_ = 0;
};

bool is_output_device(int fd, std::string* card) {
  v4l2_capability cap{};
  if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
  // `capabilities` covers the whole physical device; `device_caps`, where the driver fills it in,
  // covers just this node.
  __u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (card) *card = reinterpret_cast<const char*>(cap.card);
  return (caps & V4L2_CAP_VIDEO_OUTPUT) != 0;
}

std::unique_ptr<PictureSink> find_loopback(std::string& error) {
  // Gaps in the numbering are skipped. A matching descriptor passes to the sink; the others are
  // closed here.
  for (int i = 0; i < 64; ++i) {
    std::string path = "/dev/video" + std::to_string(i);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    std::string card;
    if (is_output_device(fd, &card) && card == kWebcamDeviceName)
      return std::make_unique<FdSink>(fd, true);
    ::close(fd);
  }
  error = std::string("No virtual camera named \"") + kWebcamDeviceName +
          "\" was found. Load the v4l2loopback module with card_label=\"" + kWebcamDeviceName +
          "\" to use the phone as a webcam.";
  return nullptr;
}

}  // namespace

std::unique_ptr<PictureSink> open_picture_sink(const std::string& configured, std::string& error) {
  if (configured.empty()) return find_loopback(error);
  int fd = ::open(configured.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_APPEND, 0600);
  if (fd < 0) {
    error = "Cannot open the webcam output " + configured + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Only a character device that can take video output gets a format set; other paths receive raw
  // bytes, appended to what is there.
  bool device = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && is_output_device(fd, nullptr);
  return std::make_unique<FdSink>(fd, device);
}

std::optional<std::string> picture_sink_problem(const std::string& configured) {
  std::string error;
  if (open_picture_sink(configured, error)) return std::nullopt;
  return error;
}

// Holds raw libav pointers. The free functions accept null, so a half-built state can be destroyed
// too.
struct H264Decoder::State {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scale = nullptr;
  std::string i420;
  std::string pending;  // parameter sets, sent in front of the next picture
  ~State() {
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

// A failed step leaves `context` null, which decode() reports on its first call.
H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
  if (state_->codec) {
    state_->context = avcodec_alloc_context3(state_->codec);
    if (state_->context) {
      // Low delay and a single thread keep the decoder from holding pictures back for later input.
      state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
      state_->context->thread_count = 1;
      if (avcodec_open2(state_->context, state_->codec, nullptr) < 0)
        avcodec_free_context(&state_->context);
    }
  }
}

H264Decoder::~H264Decoder() = default;

std::string H264Decoder::decode(std::string_view annex_b,
                                const std::function<void(int, int, const std::string&)>& picture) {
  State& s = *state_;
  if (!s.context || !s.packet || !s.frame) return "the H.264 decoder is not available";
  // The decoder takes parameter sets only together with a picture.
  H264Scan scan = scan_h264(annex_b);
  // A message with parameter sets alone yields no picture and succeeds; it replaces one still
  // waiting.
  if (scan.param_sets && !scan.key_frame && !scan.delta_frame) {
    s.pending.assign(annex_b);
    return {};
  }
  std::string data = std::move(s.pending);
  s.pending.clear();
  data.append(annex_b);
  // The packet is allocated by libav because the decoder reads past the data's end and needs the
  // zeroed padding this adds.
  if (av_new_packet(s.packet, static_cast<int>(data.size())) < 0) return "out of memory";
  std::memcpy(s.packet->data, data.data(), data.size());
  int rc = avcodec_send_packet(s.context, s.packet);
  av_packet_unref(s.packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return "the camera stream could not be decoded";
  for (;;) {
    rc = avcodec_receive_frame(s.context, s.frame);
    // EAGAIN here means the decoder wants more input, the normal way out of the loop.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return "the camera stream could not be decoded";
    int w = s.frame->width, h = s.frame->height;
    // Chroma planes have half the width and height, so odd sizes are skipped.
    if (w <= 0 || h <= 0 || (w % 2) || (h % 2)) continue;
    // Always plain I420 of the picture's own size, whatever the phone encoded.
    s.scale = sws_getCachedContext(s.scale, w, h, static_cast<AVPixelFormat>(s.frame->format), w, h,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s.scale) return "the camera's picture format is not supported";
    // For 320x240 this is 115200 bytes: Y at 0, U at 76800, V at 96000.
    s.i420.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    auto* y = reinterpret_cast<std::uint8_t*>(s.i420.data());
    std::uint8_t* planes[4] = {y, y + w * h, y + w * h + w * h / 4, nullptr};
    int strides[4] = {w, w / 2, w / 2, 0};
    sws_scale(s.scale, s.frame->data, s.frame->linesize, 0, h, planes, strides);
    // The buffer is reused for the next picture, so a callback that keeps the bytes must copy
    // them.
    picture(w, h, s.i420);
    av_frame_unref(s.frame);
  }
  return {};
}

}  // namespace halcyra::features
