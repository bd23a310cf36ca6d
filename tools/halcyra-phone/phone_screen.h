#pragma once
// The phone's side of the Halcyra extension's video: its screen shared to the desktop, and its
// camera as the desktop's webcam. Both play an H.264 Annex B clip (made by the test) as the
// live stream, one access unit per frame interval, each followed by an access unit delimiter,
// on a payload connection the desktop fetches from us (our PayloadOffer, on a thread of its
// own so the pacing never holds up the link).
//
// Commands: "screen-share FILE [fps=N] [loop] [stamps=PATH] [raw]" announces a share (raw: the
// file's bytes go out as they are, all at once, for garbage streams; with stamps,
// each picture's index in the clip and the wall-clock time in microseconds at which it is handed
// to the connection go to PATH, one "INDEX MICROS" line each, for latency measurements);
// "screen-end" ends it from the phone; "camera-clip FILE [fps=N]" is what the camera shows once
// the desktop asks for it;
// "camera-flood N" announces N more camera streams at once and keeps them all playing;
// "camera-pause" holds the camera's pictures back (as a phone does whose camera another app took)
// and "camera-resume" sends them again.
// Requests from the desktop: screen {"keyframe"} restarts at the clip's next key frame,
// {"stop"} ends the share; webcam {"start","width","height"}, {"flip"}, {"stop"}.
// Events: "camera-flooded N", "screen-streaming", "screen-ended BYTES", "screen-failed WHY",
// "camera-streaming FACING", "camera-flipped FACING", "camera-paused", "camera-resumed",
// "camera-ended BYTES", "camera-failed WHY".

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio_fwd.h"
#include "link_connection.h"

namespace halcyra::phone {

using namespace halcyra::link;

// One clip played as a live stream on a thread of its own.
class ClipStream {
 public:
  using Emit = std::function<void(const std::string& line)>;
  ~ClipStream();
  // Listens for the desktop and plays `units` from then on. Returns an error text or empty;
  // `port` is set to the port to announce.
  std::string start(std::shared_ptr<asio::ssl::context> tls, X509* desktop,
                    std::vector<std::string> units, int fps, bool loop, int& port,
                    std::function<void(bool done, std::uint64_t bytes, std::string error)> ended);
  void request_key_frame() { key_wanted_ = true; }
  // Before start: where to note when each picture goes out.
  std::string note_send_times(const std::filesystem::path& path);
  // While paused nothing is sent; the stream stays open.
  void set_paused(bool paused) { paused_ = paused; }
  void stop();
  bool running() const { return running_; }

 private:
  asio::io_context io_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> key_wanted_{false};
  std::atomic<bool> paused_{false};
  std::shared_ptr<std::ofstream> stamps_;
  std::atomic<bool> running_{false};
};

class PhoneScreen {
 public:
  using Emit = std::function<void(const std::string& line)>;

  PhoneScreen(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, Emit emit);

  std::string share(LinkConnection& link, const std::filesystem::path& clip, int fps, bool loop,
                    const std::filesystem::path& stamps = {}, bool raw = false);
  // Announces `count` more camera streams at once, unasked, each kept playing (a phone gone bad).
  std::string flood_camera(LinkConnection& link, int count);
  std::string end(LinkConnection& link);
  std::string set_camera_clip(const std::filesystem::path& clip, int fps);
  std::string pause_camera(LinkConnection& link, bool paused);
  void on_packet(LinkConnection& link, const Packet& packet);

 private:
  void start_camera(LinkConnection& link);
  std::string announce_camera(LinkConnection& link, ClipStream& stream);

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  Emit emit_;
  std::unique_ptr<ClipStream> screen_;
  std::unique_ptr<ClipStream> camera_;
  std::vector<std::unique_ptr<ClipStream>> flood_;
  std::vector<std::string> camera_units_;
  int camera_fps_ = 30;
  std::string facing_ = "back";
};

// A clip's access units, split where the next one begins (a delimiter, parameter set or SEI
// after a picture, or a picture's first slice).
std::vector<std::string> access_units(const std::string& annex_b);

}  // namespace halcyra::phone
