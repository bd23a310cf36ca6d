// Where a mirrored screen comes from: the phone app's own stream (the Halcyra extension) or a
// phone reached over adb. A source delivers the H.264 bytes to the screen model and takes the
// viewer's input; the model owns the active source and tells it to stop.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::features {

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Which kind of source this is, as the device list names it: "extension" or "adb".
  virtual std::string kind() const = 0;
  // Asks for a key frame soon (a viewer joined or fell behind); a source that cannot ignores it.
  virtual void request_key_frame() = 0;
  // A touch at fractions of the picture (0..1 each); action is "down", "move" or "up".
  virtual bool touch(std::string_view action, double x, double y) = 0;
  // "Space", "Backspace", "Enter", "Tab" or one character (UTF-8).
  virtual bool key(std::string_view key) = 0;
  // Ends the stream from our side. The source must not call into the model afterwards.
  virtual void stop() = 0;
};

}  // namespace halcyra::features
