/*
 * Runs adb child programs to mirror one phone: a recorder whose output feeds the model, and a
 * shell that takes input lines. Each recorder has a generation number, and callbacks that carry an
 * older one do nothing, which lets a recorder be replaced while its reads and exit are still under
 * way. When a recorder ends, recorder_ended either starts the next or gives up through fail.
 * Touches and keys become lines in a queue that write_next empties one write at a time. Once
 * stopped_ is set, no recorder or shell is started again.
 */
#include "adb_screen_source.h"

#include <boost/asio/write.hpp>

#include <sys/wait.h>

#include "common/log.h"

namespace halcyra::features {

namespace asio = boost::asio;

namespace {

// Only the end of the error output is kept, in bytes.
constexpr std::size_t kErrorTail = 4096;

// A steady clock, so a change of the system time cannot distort the length of a swipe.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AdbScreenSource::AdbScreenSource(asio::io_context& io, ScreenModel& model, std::string serial)
    : io_(io), model_(model), serial_(std::move(serial)), flush_timer_(io), key_timer_(io) {}

// Ends the children without telling the model; stop and fail are the orderly ways out.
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

// The session must be set first, since start_recorder hands it to the model. The object must
// already be owned by a shared_ptr, because the readers take weak references to it.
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
  // A new string for each recorder, so late errors from the previous one cannot be mistaken for
  // this one's.
  recorder_errors_ = std::make_shared<std::string>();
  // The model hears of the new stream before any of its bytes arrive.
  model_.restart(session_);
  read_errors(program, recorder_errors_);
  read_recorder(program, ++recorder_generation_);
}

void AdbScreenSource::read_recorder(std::shared_ptr<core::ChildProgram> program,
                                    std::uint64_t generation) {
  std::weak_ptr<AdbScreenSource> weak = shared_from_this();
  auto produced = std::make_shared<bool>(false);
  // Gives the source only while it exists, is not stopped and this recorder is still the newest.
  auto current = [weak, generation]() -> std::shared_ptr<AdbScreenSource> {
    auto self = weak.lock();
    if (!self || self->stopped_ || generation != self->recorder_generation_) return nullptr;
    return self;
  };
  core::read_pipe(
      program, program->output(),
      [current, produced, generation](std::string_view data) {
        auto self = current();
        if (!self) return false;
        *produced = true;
        self->model_.feed(self->session_, data);
        // Each chunk moves the deadline and cancels the earlier wait: chunks at 0, 5 and 10 ms
        // lead to a flush at 22 ms.
        self->flush_timer_.expires_after(kQuietFlush);
        self->flush_timer_.async_wait(
            [weak = std::weak_ptr(self), generation](const boost::system::error_code& e) {
              auto s = weak.lock();
              // The generation is checked as well as the error, because a wait that had already
              // expired can still run after a cancel.
              if (e || !s || s->stopped_ || generation != s->recorder_generation_) return;
              s->model_.flush(s->session_);
            });
        return true;
      },
      [current, produced, generation, weak_program = std::weak_ptr(program)] {
        // End of the stream: everything it wrote is in; see how it ended.
        auto program = weak_program.lock();
        if (!current() || !program) return;
        bool made = *produced;
        program->when_exited([current, generation, made](int status) {
          if (auto self = current()) self->recorder_ended(status, generation, made);
        });
      });
}

void AdbScreenSource::recorder_ended(int status, std::uint64_t generation, bool produced) {
  if (stopped_ || generation != recorder_generation_) return;
  // No further bytes will complete the last picture, so it is flushed now.
  model_.flush(session_);
  auto ran = Clock::now() - recorder_started_;
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The recorder stops by itself at its time limit (three minutes): carry on at once.
  if (produced && (clean || ran > std::chrono::seconds(5))) {
    quick_failures_ = 0;
    start_recorder();
    return;
  }
  std::string why = adb_error_text(*recorder_errors_);
  if (why.empty()) why = "screenrecord " + core::exit_text(status);
  // A recorder that wrote nothing fails at once. One that wrote something but ended badly within
  // five seconds is restarted after the first and second time and given up on the third; a good
  // run sets the count back to zero.
  if (produced && ++quick_failures_ < 3) {
    log::info("screen", "adb recorder for ", serial_, " ended (", why, "); restarting");
    start_recorder();
    return;
  }
  fail("adb: " + why);
}

// Reading goes on for as long as there is output, since a full pipe would block the child.
void AdbScreenSource::read_errors(std::shared_ptr<core::ChildProgram> program,
                                  std::shared_ptr<std::string> into) {
  core::read_pipe(program, program->errors(), [into](std::string_view data) {
    into->append(data);
    if (into->size() > kErrorTail) into->erase(0, into->size() - kErrorTail);
    return true;
  });
}

// Reads and discards, so that output nobody needs cannot fill the pipe and stall the program.
void AdbScreenSource::drain(std::shared_ptr<core::ChildProgram> program, bool errors) {
  core::read_pipe(program, errors ? program->errors() : program->output(),
                  [](std::string_view) { return true; });
}

// Failure here is harmless to the mirroring: while screen_ is empty, touch uses the size from the
// video stream.
void AdbScreenSource::query_screen_size() {
  std::string error;
  auto program = core::ChildProgram::start(io_, adb({"shell", "wm", "size"}), error);
  if (!program) return;  // the recorder reports why adb cannot run
  boost::system::error_code ignored;
  program->input().close(ignored);
  drain(program, true);
  auto text = std::make_shared<std::string>();
  std::weak_ptr<AdbScreenSource> weak = shared_from_this();
  core::read_pipe(
      program, program->output(),
      [text](std::string_view data) {
        text->append(data);
        return text->size() < 4096;
      },
      [weak, text] {
        auto self = weak.lock();
        if (!self) return;
        if (auto size = parse_wm_size(*text)) self->screen_ = size;
      });
  program->when_exited([](int) {});
}

// Starts the shell on first use. True means the line was queued, not that the phone has acted on
// it.
bool AdbScreenSource::send_line(std::string line) {
  if (stopped_) return false;
  if (!shell_) {
    std::string error;
    shell_ = core::ChildProgram::start(io_, adb({"shell"}), error);
    if (!shell_) return false;
    drain(shell_, false);
    drain(shell_, true);
    std::weak_ptr<AdbScreenSource> weak = shared_from_this();
    shell_->when_exited([weak, shell = shell_.get()](int) {
      // The phone went away or the shell ended: the next input starts a new one.
      auto self = weak.lock();
      // The exit of an older shell may be reported after a new one has started, and must not clear
      // the new one's queue.
      if (self && self->shell_.get() == shell) {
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

// Only one write may be under way on the pipe. The front line stays in the deque until its write
// completes, because the buffer points into it; adding lines at the back does not move it.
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
                      // If the shell was replaced or reset meanwhile, the queue no longer belongs
                      // to this write.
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
  // more often than every few seconds: each restart costs the phone a moment. A request that
  // comes sooner waits for that moment instead of being dropped, since the recorder's own key
  // frames may be many seconds apart and a viewer asks only once.
  if (stopped_ || !recorder_ || key_restart_pending_) return;
  // With a recorder started at 10 s, a request at 11 s waits until 13 s, and further requests in
  // between are covered by the same wait.
  auto due = recorder_started_ + kRecorderRestartGap;
  if (Clock::now() >= due) {
    restart_for_key_frame();
    return;
  }
  key_restart_pending_ = true;
  key_timer_.expires_at(due);
  key_timer_.async_wait([weak = weak_from_this(),
                         generation = recorder_generation_](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the checks, so a later request can be scheduled even if this one comes to
    // nothing.
    self->key_restart_pending_ = false;
    // A recorder started since then began with a key frame; one that came by itself will do too.
    if (ec || self->stopped_ || generation != self->recorder_generation_ ||
        !self->model_.relay().viewer_waits_for_key_frame()) {
      return;
    }
    self->restart_for_key_frame();
  });
}

void AdbScreenSource::restart_for_key_frame() {
  auto old = recorder_;
  // Raised before the old recorder is terminated, so its end is seen as stale and not counted as a
  // failure.
  ++recorder_generation_;
  old->terminate();
  old->when_exited([](int) {});
  start_recorder();
}

bool AdbScreenSource::touch(std::string_view action, double x, double y) {
  PictureSize screen = screen_ ? *screen_ : model_.relay().size().value_or(PictureSize{});
  auto line = gesture_.touch(action, x, y, monotonic_ms(), screen);
  // No line is normal while a press is held, so this reports only whether a screen size is known.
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
  // Set before anything is ended, so the callbacks that follow find the source stopped and start
  // nothing new.
  stopped_ = true;
  flush_timer_.cancel();
  key_timer_.cancel();
  if (recorder_) {
    recorder_->terminate();
    recorder_->when_exited([](int) {});
  }
  if (shell_) {
    boost::system::error_code ignored;
    shell_->input().close(ignored);
    shell_->terminate();
    shell_->when_exited([](int) {});
  }
}

void AdbScreenSource::fail(const std::string& error) {
  if (stopped_) return;
  log::warning("screen", "mirroring ", serial_, " over adb ended: ", error);
  // Stops first, then reports. The check above means the model is told at most once, and not after
  // a requested stop.
  stop();
  model_.ended(session_, error);
}

}  // namespace halcyra::features
