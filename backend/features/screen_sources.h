// The phones whose screen can be mirrored, and starting a mirror on one of them: paired phones
// whose app speaks the Halcyra extension, and phones that adb sees (ids "adb:<serial>").
//
// Thread: the io_context's thread.
#pragma once

#include <utility>  // before Boost.Asio, for g++ 12
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb_commands.h"
#include "answer.h"
#include "phone_port.h"
#include "screen_model.h"

namespace halcyra::features {

class ScreenSources {
 public:
  static constexpr const char* kAdbPrefix = "adb:";

  ScreenSources(boost::asio::io_context& io, ScreenModel& model, PhonePort& port);

  // [{"id", "device_name", "source": "extension" | "adb", "connected", "state"}]. adb's list is
  // the one last read; reading it again starts in the background when it is older than a
  // couple of seconds, so the first answer may not have adb's devices yet.
  nlohmann::json list();
  // Starts mirroring: asks a paired phone's app to share its screen, or starts adb's recorder.
  // Answers the screen state.
  Answer start(const std::string& id);

 private:
  void refresh_adb();

  boost::asio::io_context& io_;
  ScreenModel& model_;
  PhonePort& port_;
  std::vector<AdbDevice> adb_devices_;
  std::chrono::steady_clock::time_point adb_read_{};
  bool adb_reading_ = false;
  std::string adb_error_;
};

}  // namespace halcyra::features
