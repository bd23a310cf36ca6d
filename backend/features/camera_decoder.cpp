/*
 * Runs the decoder as a child process: stream bytes go to its standard input through a two-buffer
 * queue, and its standard output is read back line by line. start builds the object and begins
 * reading; feed queues and write_next sends one buffer at a time. finish lets the queue drain
 * before closing the input, while stop closes it at once and terminates the child. The ended
 * handler runs after both the output's end and the exit status are known.
 */
#include "camera_decoder.h"

#include <boost/asio/write.hpp>

#include <unistd.h>
#include <vector>

#include "common/log.h"

namespace halcyra::features {

namespace asio = boost::asio;

std::shared_ptr<CameraDecoder> CameraDecoder::start(asio::io_context& io,
                                                    const std::string& program,
                                                    const std::string& output, Handlers handlers,
                                                    std::string& error) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    error = std::string("The webcam cannot start: its decoder program ") + kCameraDecoderProgram +
            " is missing" + (program.empty() ? "" : " (looked for " + program + ")") +
            ". Reinstall Halcyra.";
    return nullptr;
  }
  std::vector<std::string> argv{program};
  // Without this argument the program chooses its own default output.
  if (!output.empty()) argv.push_back(output);
  std::string why;
  auto child = core::ChildProgram::start(io, argv, why);
  if (!child) {
    error = "The webcam cannot start its decoder: " + why;
    return nullptr;
  }
  auto decoder =
      std::shared_ptr<CameraDecoder>(new CameraDecoder(std::move(child), std::move(handlers)));
  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  decoder->begin();
  return decoder;
}

CameraDecoder::CameraDecoder(std::shared_ptr<core::ChildProgram> program, Handlers handlers)
    : program_(std::move(program)), handlers_(std::move(handlers)) {}

CameraDecoder::~CameraDecoder() = default;

void CameraDecoder::begin() {
  auto self = shared_from_this();
  core::read_pipe(
      program_, program_->output(),
      [self](std::string_view data) {
        self->on_output(data);
        return true;
      },
      [self] {
        // The exit is awaited only now, so a last error line has been read before the end is
        // reported.
        self->output_done_ = true;
        // Its output has ended, so it has ended or is about to.
        self->program_->when_exited([self](int status) {
          self->exit_status_ = status;
          self->maybe_ended();
        });
      });
  // The decoder writes nothing there itself; the library's own complaints are dropped (each
  // failed picture is reported on standard output).
  core::read_pipe(program_, program_->errors(), [](std::string_view) { return true; });
}

void CameraDecoder::on_output(std::string_view data) {
  for (char c : data) {
    if (c != '\n') {
      // Caps what a line without a newline can take; the rest of a longer line is dropped up to
      // its newline.
      if (line_.size() < 4096) line_ += c;
      continue;
    }
    std::string line = std::exchange(line_, {});
    if (line.rfind("picture ", 0) == 0) {
      if (error_.empty() && !stopped_ && handlers_.picture) handlers_.picture();
    } else if (line.rfind("warning ", 0) == 0) {
      log::warning("webcam", line.substr(8));
    } else if (line.rfind("error ", 0) == 0) {
      // The first error is kept, as later ones may only follow from it.
      if (error_.empty()) error_ = line.substr(6);
    }
  }
}

bool CameraDecoder::feed(std::string_view bytes) {
  if (!error_.empty() || stopped_ || !input_open_ || finishing_) return false;
  // Bytes in flight count too: 10 MiB being written and 6 MiB queued are just allowed, one byte
  // more ends the stream.
  if (queued_.size() + writing_.size() + bytes.size() > kMaxQueued) {
    fail("The webcam's decoder could not keep up with the camera stream.");
    return false;
  }
  queued_.append(bytes);
  if (writing_.empty()) write_next();
  return true;
}

void CameraDecoder::write_next() {
  if (!input_open_) return;
  if (queued_.empty()) {
    if (finishing_) close_input();
    return;
  }
  // The buffer must stay unchanged until the write completes, so new bytes gather in queued_
  // meanwhile. A non-empty writing_ also marks a write under way, which keeps feed from starting a
  // second.
  writing_.swap(queued_);
  asio::async_write(program_->input(), asio::buffer(writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->writing_.clear();
                      if (ec) {
                        // It stopped reading: it has ended, and its own report says why.
                        self->close_input();
                        return;
                      }
                      self->write_next();
                    });
}

void CameraDecoder::close_input() {
  if (!input_open_) return;
  input_open_ = false;
  queued_.clear();
  boost::system::error_code ignored;
  program_->input().close(ignored);
}

void CameraDecoder::finish() {
  finishing_ = true;
  // No write under way means nothing is queued either; otherwise write_next closes the input once
  // the queue is empty.
  if (writing_.empty()) close_input();
}

void CameraDecoder::stop() {
  stopped_ = true;
  close_input();
  program_->terminate();
}

void CameraDecoder::fail(const std::string& error) {
  // Set before stop(), so that maybe_ended reports this reason and not a clean end.
  if (error_.empty()) error_ = error;
  stop();
}

void CameraDecoder::maybe_ended() {
  if (!output_done_ || !exit_status_) return;
  std::string error = error_;
  // After stop() a non-zero status is expected and is not reported as a failure.
  if (error.empty() && !stopped_ && *exit_status_ != 0)
    error = "The webcam's decoder " + core::exit_text(*exit_status_) + ".";
  // Taking the handler out first makes it run once, even if it calls back into the decoder.
  if (auto ended = std::exchange(handlers_.ended, nullptr)) ended(error);
  handlers_.picture = nullptr;
}

}  // namespace halcyra::features
