// What the backend says to adb and reads back from it: the device list, the screen size, and
// the viewer's input as `input` commands for the phone's shell. The phone's shell reads these
// lines, so every value in them is a number the backend formatted or a single-quoted character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h264_sps.h"

namespace halcyra::features {

struct AdbDevice {
  std::string serial;
  std::string state;  // "device" when usable; "unauthorized", "offline", ...
  std::string model;  // from "model:", may be empty
};

// `adb devices -l` output; lines that do not parse, and serials that are not plain, are skipped.
std::vector<AdbDevice> parse_adb_devices(std::string_view output);
// Serials as adb prints them: USB serials, host:port, mDNS service names.
bool valid_adb_serial(std::string_view serial);
// "Physical size: 1080x2400", with "Override size:" taking precedence.
std::optional<PictureSize> parse_wm_size(std::string_view output);

// What went wrong, from adb's error output: its "error: ..." line, else the last line.
std::string adb_error_text(std::string_view output);

// One POSIX shell word that stands for `text` exactly.
std::string shell_quote(std::string_view text);

// The shell line for a viewer key ("Space", "Backspace", "Enter", "Tab" or one printable ASCII
// character); nullopt for anything else (`input text` cannot type other characters).
std::optional<std::string> adb_key_command(std::string_view key);

// Turns the viewer's down/move/up touches into `input tap` or `input swipe` on the phone's
// screen, in its pixels. Not thread-safe.
class AdbGesture {
 public:
  // `now_ms` is a monotonic clock. Returns the line to run when the gesture is complete.
  std::optional<std::string> touch(std::string_view action, double x, double y, std::int64_t now_ms,
                                   PictureSize screen);

 private:
  bool down_ = false;
  double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  std::int64_t t0_ = 0;
};

}  // namespace halcyra::features
