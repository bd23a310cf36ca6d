// The phone camera's H.264 decoded with libavcodec into plain I420 pictures of their own size.
// Only halcyra-webcam-output links it: the codec libraries stay out of the backend.
// Not thread-safe: one stream, on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halcyra::webcam_output {

// Decodes Annex B H.264 messages (parameter sets, access units) into I420 pictures.
//
// Pictures larger than the webcam takes are refused: the size in a sequence parameter set is
// checked before anything is decoded, and libavcodec itself is told the limit (for a parameter
// set that reads differently to it), so what a phone sends cannot make the decoder allocate
// pictures of any size it likes.
class H264Decoder {
 public:
  // The largest picture the webcam asks a phone for (1080p, either way up), with the
  // macroblock rows an encoder rounds up to.
  static constexpr int kMaxSide = 1920;
  static constexpr long kMaxPixels = 1920L * 1088;

  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Hands every picture the message completes to `picture`; an error text on a decoding
  // failure (the decoder recovers at the next key frame), or when the stream cannot be taken
  // at all, and then failed() says so.
  std::string decode(
      std::string_view annex_b,
      const std::function<void(int width, int height, const std::string& i420)>& picture);
  // The stream announced pictures larger than the webcam takes: nothing more is decoded.
  bool failed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::webcam_output
