// Mirroring a phone reached over adb (USB or wireless debugging), with no app on the phone:
// the phone's own screen recorder streams raw H.264 through `adb exec-out`, restarted
// seamlessly when it reaches its time limit, and the viewer's touches and keys go to one
// long-lived `adb shell` as `input` commands. adb is run without a shell on our side; on the
// phone's side every line is built by adb_commands.h.
//
// Thread: the io_context's thread (the model may be called from it).
#pragma once

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "adb_commands.h"
#include "core/child_program.h"
#include "screen_model.h"
#include "screen_source.h"

namespace halcyra::features {

class AdbScreenSource : public ScreenSource, public std::enable_shared_from_this<AdbScreenSource> {
 public:
  // How long the input goes quiet before the picture under way counts as complete: the
  // recorder writes each picture at once, so a pause this long means it is whole.
  static constexpr std::chrono::milliseconds kQuietFlush{12};
  // The recorder is restarted for a key frame at most this often.
  static constexpr std::chrono::seconds kRecorderRestartGap{3};

  AdbScreenSource(boost::asio::io_context& io, ScreenModel& model, std::string serial);
  ~AdbScreenSource() override;

  // Starts the recorder and the input shell for the model's session.
  void start(std::uint64_t session);

  std::string kind() const override { return "adb"; }
  void request_key_frame() override;
  bool touch(std::string_view action, double x, double y) override;
  bool key(std::string_view key) override;
  void stop() override;

 private:
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> adb(std::vector<std::string> args) const;
  void start_recorder();
  void restart_for_key_frame();
  void read_recorder(std::shared_ptr<core::ChildProgram> program, std::uint64_t generation);
  void recorder_ended(int status, std::uint64_t generation, bool produced);
  void read_errors(std::shared_ptr<core::ChildProgram> program, std::shared_ptr<std::string> into);
  void drain(std::shared_ptr<core::ChildProgram> program, bool errors);
  void query_screen_size();
  bool send_line(std::string line);
  void write_next();
  void fail(const std::string& error);

  boost::asio::io_context& io_;
  ScreenModel& model_;
  std::string serial_;
  std::uint64_t session_ = 0;
  bool stopped_ = false;

  std::shared_ptr<core::ChildProgram> recorder_;
  std::uint64_t recorder_generation_ = 0;
  Clock::time_point recorder_started_{};
  std::shared_ptr<std::string> recorder_errors_;
  int quick_failures_ = 0;
  boost::asio::steady_timer flush_timer_;
  // A key frame asked for while the recorder is young: it is restarted once old enough.
  boost::asio::steady_timer key_timer_;
  bool key_restart_pending_ = false;

  std::shared_ptr<core::ChildProgram> shell_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  std::optional<PictureSize> screen_;
  AdbGesture gesture_;
};

}  // namespace halcyra::features
