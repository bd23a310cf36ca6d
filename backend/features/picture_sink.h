// Where the phone camera's pictures go: the V4L2 loopback device named "Halcyra Webcam", or a
// file or pipe configured in its place; each picture as planar YUV 4:2:0. Plain file and ioctl
// work, no codec: the backend uses it to tell whether a webcam can start at all, and
// halcyra-webcam-output to write the pictures it decodes.
// Not thread-safe: one stream at a time, on one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

}  // namespace halcyra::features
