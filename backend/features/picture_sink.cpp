/*
 * Writes raw pictures to a descriptor that is either a V4L2 output device or a plain file or pipe.
 * A configured path is opened directly, while an empty one starts a search through the video
 * devices by card name. The resulting sink owns the descriptor and closes it when destroyed.
 */
#include "picture_sink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halcyra::features {

namespace {

class FdSink : public PictureSink {
 public:
  FdSink(int fd, bool v4l2) : fd_(fd), v4l2_(v4l2) {}
  ~FdSink() override { ::close(fd_); }

  std::string write(int width, int height, const std::string& i420) override {
    // The stored size starts at 0, so the first picture sets the device's format and later ones do
    // so only when the size changes. If the device refuses, the stored size stays as it was and
    // the next picture tries again.
    if (v4l2_ && (width != width_ || height != height_)) {
      v4l2_format fmt{};
      fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      fmt.fmt.pix.width = static_cast<__u32>(width);
      fmt.fmt.pix.height = static_cast<__u32>(height);
      fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
      fmt.fmt.pix.field = V4L2_FIELD_NONE;
      // This is the row length of the Y plane alone; sizeimage covers all three planes, 460800
      // bytes for 640x480.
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
    // A write may take only part of a picture, so the loop continues from where it stopped.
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
  // device_caps describes this node, whereas capabilities covers the whole device, whose other
  // nodes may differ.
  __u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (card) *card = reinterpret_cast<const char*>(cap.card);
  return (caps & V4L2_CAP_VIDEO_OUTPUT) != 0;
}

std::unique_ptr<PictureSink> find_loopback(std::string& error) {
  for (int i = 0; i < 64; ++i) {
    std::string path = "/dev/video" + std::to_string(i);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    std::string card;
    // On a match the descriptor passes to the sink still open; others are closed before the next
    // number is tried.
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
  // Anything that is not a V4L2 output device gets the bare bytes, with no format call.
  bool device = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && is_output_device(fd, nullptr);
  return std::make_unique<FdSink>(fd, device);
}

std::optional<std::string> picture_sink_problem(const std::string& configured) {
  std::string error;
  // The temporary sink is destroyed within this condition, which closes the descriptor again.
  if (open_picture_sink(configured, error)) return std::nullopt;
  return error;
}

}  // namespace halcyra::features
