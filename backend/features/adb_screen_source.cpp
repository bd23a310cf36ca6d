#include "adb_screen_source.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iostream>
#include <sys/wait.h>

namespace halcyra::features {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kErrorTail = 4096;

// The last non-empty line of what a program wrote on its error output.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return {};
  std::size_t begin = text.find_last_of('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, end - begin + 1);
}

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AdbScreenSource::AdbScreenSource(asio::io_context& io, ScreenModel& model, std::string serial)
    : io_(io), model_(model), serial_(std::move(serial)), flush_timer_(io) {}

AdbScreenSource::~AdbScreenSource() {
  stopped_ = true;
  if (recorder_) recorder_->terminate();
  if (shell_) shell_->terminate();
}

std::vector<std::string> AdbScreenSource::adb(std::vector<std::string> args) const {
  std::vector<std::string> argv{"adb", "-s", serial_};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void AdbScreenSource::start(std::uint64_t session) {
  session_ = session;
  start_recorder();
  query_screen_size();
}

void AdbScreenSource::start_recorder() {
  if (stopped_) return;
  std::string error;
  auto program = core::ChildProgram::start(
      io_, adb({"exec-out", "screenrecord", "--output-format=h264", "-"}), error);
  if (!program) {
    fail(error);
    return;
  }
  // Our side of its input is not needed: it reads nothing.
  boost::system::error_code ignored;
  program->input().close(ignored);
  recorder_ = program;
  recorder_started_ = Clock::now();
  recorder_errors_ = std::make_shared<std::string>();
  model_.restart(session_);
  read_errors(program, recorder_errors_);
  read_recorder(program, ++recorder_generation_);
}

void AdbScreenSource::read_recorder(std::shared_ptr<core::ChildProgram> program,
                                    std::uint64_t generation) {
  auto buffer = std::make_shared<std::array<char, 64 * 1024>>();
  auto produced = std::make_shared<bool>(false);
  auto self = shared_from_this();
  auto step = std::make_shared<std::function<void()>>();
  *step = [self, program, generation, buffer, produced, step] {
    program->output().async_read_some(
        asio::buffer(*buffer), [self, program, generation, buffer, produced, step](
                                   const boost::system::error_code& ec, std::size_t n) {
          bool current = !self->stopped_ && generation == self->recorder_generation_;
          if (!current) {
            *step = nullptr;  // ends the cycle through the handler
            return;
          }
          if (n > 0) {
            *produced = true;
            self->model_.feed(self->session_, std::string_view(buffer->data(), n));
            self->flush_timer_.expires_after(kQuietFlush);
            self->flush_timer_.async_wait(
                [weak = std::weak_ptr(self), generation](const boost::system::error_code& e) {
                  auto s = weak.lock();
                  if (e || !s || s->stopped_ || generation != s->recorder_generation_) return;
                  s->model_.flush(s->session_);
                });
          }
          if (ec) {
            // End of the stream: everything it wrote is in; see how it ended.
            bool made = *produced;
            *step = nullptr;
            program->when_exited([self, generation, made](int status) {
              self->recorder_ended(status, generation, made);
            });
            return;
          }
          (*step)();
        });
  };
  (*step)();
}

void AdbScreenSource::recorder_ended(int status, std::uint64_t generation, bool produced) {
  if (stopped_ || generation != recorder_generation_) return;
  model_.flush(session_);
  auto ran = Clock::now() - recorder_started_;
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The recorder stops by itself at its time limit (three minutes): carry on at once.
  if (produced && (clean || ran > std::chrono::seconds(5))) {
    quick_failures_ = 0;
    start_recorder();
    return;
  }
  std::string why = last_line(*recorder_errors_);
  if (why.empty()) why = "screenrecord " + core::exit_text(status);
  if (produced && ++quick_failures_ < 3) {
    std::cerr << "screen: adb recorder for " << serial_ << " ended (" << why << "); restarting"
              << std::endl;
    start_recorder();
    return;
  }
  fail("adb: " + why);
}

void AdbScreenSource::read_errors(std::shared_ptr<core::ChildProgram> program,
                                  std::shared_ptr<std::string> into) {
  auto buffer = std::make_shared<std::array<char, 1024>>();
  auto step = std::make_shared<std::function<void()>>();
  *step = [program, into, buffer, step] {
    program->errors().async_read_some(
        asio::buffer(*buffer),
        [program, into, buffer, step](const boost::system::error_code& ec, std::size_t n) {
          into->append(buffer->data(), n);
          if (into->size() > kErrorTail) into->erase(0, into->size() - kErrorTail);
          if (ec) {
            *step = nullptr;
            return;
          }
          (*step)();
        });
  };
  (*step)();
}

void AdbScreenSource::drain(std::shared_ptr<core::ChildProgram> program, bool errors) {
  auto buffer = std::make_shared<std::array<char, 1024>>();
  auto step = std::make_shared<std::function<void()>>();
  *step = [program, errors, buffer, step] {
    auto& pipe = errors ? program->errors() : program->output();
    pipe.async_read_some(asio::buffer(*buffer),
                         [step](const boost::system::error_code& ec, std::size_t) {
                           if (ec) {
                             *step = nullptr;
                             return;
                           }
                           (*step)();
                         });
  };
  (*step)();
}

void AdbScreenSource::query_screen_size() {
  std::string error;
  auto program = core::ChildProgram::start(io_, adb({"shell", "wm", "size"}), error);
  if (!program) return;  // the recorder reports why adb cannot run
  boost::system::error_code ignored;
  program->input().close(ignored);
  drain(program, true);
  auto text = std::make_shared<std::string>();
  auto buffer = std::make_shared<std::array<char, 1024>>();
  auto self = shared_from_this();
  auto step = std::make_shared<std::function<void()>>();
  *step = [self, program, text, buffer, step] {
    program->output().async_read_some(
        asio::buffer(*buffer),
        [self, program, text, buffer, step](const boost::system::error_code& ec, std::size_t n) {
          if (text->size() < 4096) text->append(buffer->data(), n);
          if (!ec) {
            (*step)();
            return;
          }
          *step = nullptr;
          if (auto size = parse_wm_size(*text)) self->screen_ = size;
          program->when_exited([program](int) {});
        });
  };
  (*step)();
}

bool AdbScreenSource::send_line(std::string line) {
  if (stopped_) return false;
  if (!shell_) {
    std::string error;
    shell_ = core::ChildProgram::start(io_, adb({"shell"}), error);
    if (!shell_) return false;
    drain(shell_, false);
    drain(shell_, true);
    auto self = shared_from_this();
    auto shell = shell_;
    shell_->when_exited([self, shell](int) {
      // The phone went away or the shell ended: the next input starts a new one.
      if (self->shell_ == shell) {
        self->shell_.reset();
        self->lines_.clear();
        self->writing_ = false;
      }
    });
  }
  if (lines_.size() > 256) return false;  // the phone is not taking input
  lines_.push_back(std::move(line) + "\n");
  if (!writing_) write_next();
  return true;
}

void AdbScreenSource::write_next() {
  if (lines_.empty() || !shell_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  auto shell = shell_;
  asio::async_write(shell->input(), asio::buffer(lines_.front()),
                    [self, shell](const boost::system::error_code& ec, std::size_t) {
                      if (self->shell_ != shell) return;
                      if (!self->lines_.empty()) self->lines_.pop_front();
                      if (ec) {
                        self->lines_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->write_next();
                    });
}

void AdbScreenSource::request_key_frame() {
  // The recorder cannot be asked for a key frame, but a fresh recorder starts with one. Not
  // more often than every few seconds: each restart costs the phone a moment.
  if (stopped_ || !recorder_ || Clock::now() - recorder_started_ < std::chrono::seconds(3)) return;
  auto old = recorder_;
  ++recorder_generation_;
  old->terminate();
  old->when_exited([old](int) {});
  start_recorder();
}

bool AdbScreenSource::touch(std::string_view action, double x, double y) {
  PictureSize screen = screen_ ? *screen_ : model_.relay().size().value_or(PictureSize{});
  auto line = gesture_.touch(action, x, y, monotonic_ms(), screen);
  if (!line) return screen.width > 0;
  return send_line(std::move(*line));
}

bool AdbScreenSource::key(std::string_view key) {
  auto line = adb_key_command(key);
  if (!line) return false;
  return send_line(std::move(*line));
}

void AdbScreenSource::stop() {
  if (stopped_) return;
  stopped_ = true;
  flush_timer_.cancel();
  if (recorder_) {
    recorder_->terminate();
    recorder_->when_exited([keep = recorder_](int) {});
  }
  if (shell_) {
    boost::system::error_code ignored;
    shell_->input().close(ignored);
    shell_->terminate();
    shell_->when_exited([keep = shell_](int) {});
  }
}

void AdbScreenSource::fail(const std::string& error) {
  if (stopped_) return;
  std::cerr << "screen: mirroring " << serial_ << " over adb ended: " << error << std::endl;
  stop();
  model_.ended(session_, error);
}

}  // namespace halcyra::features
