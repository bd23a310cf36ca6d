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

}  // namespace halcyra::webcam_output
