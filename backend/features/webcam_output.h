// The phone's camera as the PC's webcam: its H.264 stream decoded with libavcodec and each
// picture written, as planar YUV 4:2:0, to the V4L2 loopback device named "Halcyra Webcam", or
// to a file or pipe configured in its place.
// Not thread-safe: one stream at a time, on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::features {

inline constexpr const char* kWebcamDeviceName = "Halcyra Webcam";

// Where pictures go. write() answers an error text, empty when the picture was written.
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  virtual std::string write(int width, int height, const std::string& i420) = 0;
};

// `configured`: a path (a V4L2 device or a file/FIFO) or empty to look for the loopback device
// by name. Null with `error` saying plainly why there is nowhere to write.
std::unique_ptr<PictureSink> open_picture_sink(const std::string& configured, std::string& error);
// The same check without opening anything for long: nothing when a sink can be opened.
std::optional<std::string> picture_sink_problem(const std::string& configured);

// Decodes Annex B H.264 messages (parameter sets, access units) into I420 pictures.
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Hands every picture the message completes to `picture`; an error text on a decoding
  // failure (the decoder recovers at the next key frame).
  std::string decode(
      std::string_view annex_b,
      const std::function<void(int width, int height, const std::string& i420)>& picture);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::features
