// The phone camera's decoder as a program of its own, halcyra-webcam-output, installed beside
// the backend: the backend hands it the camera's H.264 through a pipe and hears back, a line
// each, of every picture it wrote. So the codec libraries are mapped only while a camera
// streams, and what a phone sends is decoded outside the backend's process.
//
// Thread: the io_context's thread.
#pragma once

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_program.h"

namespace halcyra::features {

inline constexpr const char* kCameraDecoderProgram = "halcyra-webcam-output";

class CameraDecoder : public std::enable_shared_from_this<CameraDecoder> {
 public:
  struct Handlers {
    std::function<void()> picture;  // a picture was written to the output
    // Once, when the decoder has ended: why it failed, or empty when it ended cleanly.
    std::function<void(const std::string& error)> ended;
  };

  // More than this waiting for the decoder: it cannot keep up, and the stream ends with a reason
  // instead of the backend's memory growing without bound.
  static constexpr std::size_t kMaxQueued = 16u << 20;

  // Starts `program` writing to `output` (empty: the loopback device). Null with `error` set,
  // in words for the page, when it cannot start.
  static std::shared_ptr<CameraDecoder> start(boost::asio::io_context& io,
                                              const std::string& program, const std::string& output,
                                              Handlers handlers, std::string& error);
  ~CameraDecoder();
  CameraDecoder(const CameraDecoder&) = delete;
  CameraDecoder& operator=(const CameraDecoder&) = delete;

  // Queues bytes of the stream; false once the decoder has failed or fallen too far behind.
  bool feed(std::string_view bytes);
  // The stream is over: the decoder writes what it still has, then ends.
  void finish();
  // The stream is no longer wanted: the decoder ends now.
  void stop();

 private:
  CameraDecoder(std::shared_ptr<core::ChildProgram> program, Handlers handlers);
  void begin();
  void write_next();
  void close_input();
  void on_output(std::string_view data);
  void fail(const std::string& error);
  void maybe_ended();

  std::shared_ptr<core::ChildProgram> program_;
  Handlers handlers_;
  std::string queued_, writing_;
  bool input_open_ = true, finishing_ = false, stopped_ = false;
  std::string line_;   // the output line under way
  std::string error_;  // the first reason it failed
  bool output_done_ = false;
  std::optional<int> exit_status_;
};

}  // namespace halcyra::features
