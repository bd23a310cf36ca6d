/*
 * Plays H.264 clips to the desktop as live video: a screen share starts at once, while the
 * camera's clip is stored and played when the desktop asks. File bytes are split by access_units
 * and handed to a ClipStream, which must be listening before its port can be announced on the
 * link. Each stream runs its own io_context on its own thread and is steered through atomic flags.
 * What a stream reports at its end is posted to the shared io_context, so emit does not run on a
 * stream's thread.
 */
#include "phone_screen.h"

#include <chrono>
#include <sstream>

#include "common/packet_fields.h"
#include "payload_offer.h"

namespace halcyra::phone {

namespace {

constexpr const char* kScreen = "kdeconnect.halcyra.screen";
constexpr const char* kScreenRequest = "kdeconnect.halcyra.screen.request";
constexpr const char* kWebcam = "kdeconnect.halcyra.webcam";
constexpr const char* kWebcamRequest = "kdeconnect.halcyra.webcam.request";
// The length is given because the text begins with zero bytes, at which a plain C string would
// end.
const std::string kDelimiter("\x00\x00\x00\x01\x09\xF0", 6);

std::string read_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return {};
  }
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Looks for a start code followed by NAL type 5, a slice of an IDR picture; the type is the low
// five bits, so 0x65 matches. Four-byte start codes are found too, as they end in the same three
// bytes.
bool key_unit(const std::string& unit) {
  for (std::size_t p = 0; p + 3 < unit.size(); ++p)
    if (unit[p] == 0 && unit[p + 1] == 0 && unit[p + 2] == 1 && (unit[p + 3] & 0x1f) == 5)
      return true;
  return false;
}

}  // namespace

// Finds all start codes first, then joins the NAL units between them into pictures. Bytes before
// the first start code are dropped, and input without one gives an empty list.
std::vector<std::string> access_units(const std::string& b) {
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p + 3 < b.size(); ++p) {
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      // A zero just before the three bytes belongs to this start code: for 00 00 00 01 the match
      // is at 1 and the start is noted as 0, so the zero does not end up at the tail of the
      // previous unit.
      starts.push_back(p > 0 && b[p - 1] == 0 ? p - 1 : p);
      p += 2;
    }
  }
  std::vector<std::string> units;
  std::string current;
  bool has_slice = false;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : b.size();
    std::string nal = b.substr(starts[i], end - starts[i]);
    std::size_t h = nal[2] == 1 ? 3 : 4;
    // A start code with nothing after it has no header byte to read below.
    if (nal.size() <= h) continue;
    int type = nal[h] & 0x1f;
    bool slice = type == 1 || type == 5;
    // A slice header opens with the number of its first macroblock, and zero is coded as a single
    // 1 bit. A set top bit therefore means the slice starts a picture; further slices of the same
    // picture have it clear.
    bool first_slice = slice && nal.size() > h + 1 && (nal[h + 1] & 0x80);
    bool begins = (slice && first_slice) || type == 9 || type == 7 || type == 8 || type == 6;
    // Parameter sets ahead of a picture do not split it off, as no slice has been seen yet: types
    // 7, 8, 5, 1 give one unit of the first three and, if the last is a first slice, a second
    // unit.
    if (has_slice && begins) {
      units.push_back(std::move(current));
      current.clear();
      has_slice = false;
    }
    if (type == 9) continue;  // our own delimiters follow each unit
    current += nal;
    has_slice = has_slice || slice;
  }
  if (!current.empty()) units.push_back(std::move(current));
  return units;
}

// The thread uses this object's members, so it must be joined before they go. That can block until
// its io_context has no work left.
ClipStream::~ClipStream() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ClipStream::stop() { stop_ = true; }

// The source reads stamps_ on the stream's thread without a lock, which is why it has to be set
// before that thread exists.
std::string ClipStream::note_send_times(const std::filesystem::path& path) {
  stamps_ = std::make_shared<std::ofstream>(path, std::ios::trunc);
  if (!*stamps_) return "cannot write " + path.string();
  return {};
}

// Everything is set up before the thread starts, so `port` is valid on return. When an error text
// is returned, no thread was started and `ended` is not called.
std::string ClipStream::start(
    std::shared_ptr<asio::ssl::context> tls, X509* desktop, std::vector<std::string> units, int fps,
    bool loop, int& port,
    std::function<void(bool done, std::uint64_t bytes, std::string error)> ended) {
  if (units.empty()) return "the clip holds no pictures";
  PayloadOfferOptions options;
  options.connect_window = std::chrono::seconds(10);
  options.stall_timeout = std::chrono::seconds(10);
  std::string error;
  auto offer = PayloadOffer::listen(io_, std::move(tls), desktop, options, error);
  if (!offer) return error;
  port = offer->port();
  struct Playback {
    std::vector<std::string> units;
    std::size_t unit = 0, offset = 0;
    std::string pending;
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();
  };
  auto play = std::make_shared<Playback>();
  play->units = std::move(units);
  // A frame rate of zero or less counts as 1; 30 gives 33333 microseconds.
  auto interval = std::chrono::microseconds(1000000 / std::max(1, fps));
  offer->start(
      [this, play, loop, interval](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        // Stop, key frame and pause requests are looked at only between units, so none of them
        // cuts a picture in half. Returning 0 ends the stream.
        if (play->offset >= play->pending.size()) {
          if (stop_) return 0;
          // Reading and clearing in one step keeps a request that arrives meanwhile; several
          // requests before one picture count as one.
          if (key_wanted_.exchange(false)) {
            // Skip ahead to the next key frame (from the start when none is left).
            std::size_t next = play->unit;
            while (next < play->units.size() && !key_unit(play->units[next])) ++next;
            play->unit = next < play->units.size() ? next : 0;
          }
          if (play->unit >= play->units.size()) {
            if (!loop) return 0;
            play->unit = 0;
          }
          // Paced like a camera: one picture per interval (this thread is the stream's own).
          std::this_thread::sleep_until(play->due);
          if (paused_) {
            while (paused_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The clock starts anew, so the time spent paused is not made up for afterwards.
            play->due = std::chrono::steady_clock::now();
          }
          // Lateness is carried over up to one interval, so a slow reader gets a short catch-up
          // and not a burst. At 10 fps, a picture due at 0 ms but handed out at 450 ms makes the
          // next one due at 350 ms, not 100 ms.
          play->due = std::max(play->due + interval, std::chrono::steady_clock::now() - interval);
          if (stop_) return 0;
          // Noted before the unit number moves on, so the index is that of the picture going out.
          // Each line is flushed and can be read while the stream plays.
          if (stamps_) {
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            *stamps_ << play->unit << ' ' << micros.count() << std::endl;
          }
          // The delimiter after the picture tells the receiver that it is complete, without
          // waiting for the next one.
          play->pending = play->units[play->unit++] + kDelimiter;
          play->offset = 0;
        }
        std::size_t n = std::min(size, play->pending.size() - play->offset);
        std::copy_n(play->pending.data() + play->offset, n, buffer);
        play->offset += n;
        return n;
      },
      std::nullopt, nullptr,
      [this, ended](const PayloadResult& r) {
        running_ = false;
        ended(r.status == PayloadResult::Status::done, r.bytes, r.error);
      });
  // Set before the thread exists, because the end callback there clears it; the other way round, a
  // quick end could be overwritten with true.
  running_ = true;
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

PhoneScreen::PhoneScreen(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, Emit emit)
    : io_(io), tls_(std::move(tls)), emit_(std::move(emit)) {}

std::string PhoneScreen::share(LinkConnection& link, const std::filesystem::path& clip, int fps,
                               bool loop, const std::filesystem::path& stamps, bool raw) {
  std::string error;
  std::string bytes = read_file(clip, error);
  if (!error.empty()) return error;
  // Raw: the file's bytes as they are, at once, whatever they hold (a hostile phone's stream).
  auto units = raw ? std::vector<std::string>{std::move(bytes)} : access_units(bytes);
  // This ends an earlier share: the assignment destroys its stream, which waits for its thread.
  screen_ = std::make_unique<ClipStream>();
  if (!stamps.empty()) {
    error = screen_->note_send_times(stamps);
    if (!error.empty()) return error;
  }
  int port = 0;
  // The callback holds io and emit, not `this`, so it does not depend on this object still being
  // there.
  auto& io = io_;
  auto emit = emit_;
  error = screen_->start(
      tls_, link.peer_cert(), std::move(units), fps, loop, port,
      [&io, emit](bool done, std::uint64_t bytes, std::string why) {
        asio::post(io, [emit, done, bytes, why] {
          emit(done ? "screen-ended " + std::to_string(bytes) : "screen-failed " + why);
        });
      });
  if (!error.empty()) return error;
  Packet packet = Packet::make(kScreen, {{"streaming", true}});
  // A live stream has no length to announce; -1 stands for that.
  packet.payload_size = -1;
  packet.payload_transfer_info = {{"port", port}};
  link.send(packet);
  emit_("screen-streaming");
  return {};
}

// The stream object stays after the stop, so "screen-ended" still follows once its last unit is
// out and the connection finishes.
std::string PhoneScreen::end(LinkConnection& link) {
  if (screen_) screen_->stop();
  link.send(Packet::make(kScreen, {{"streaming", false}}));
  return {};
}

// A file that cannot be read leaves an empty list, and later start requests are then refused. A
// stream already playing has its own copy of the units and goes on with the old clip.
std::string PhoneScreen::set_camera_clip(const std::filesystem::path& clip, int fps) {
  std::string error;
  camera_units_ = access_units(read_file(clip, error));
  camera_fps_ = fps;
  return error;
}

std::string PhoneScreen::pause_camera(LinkConnection& link, bool paused) {
  if (!camera_ || !camera_->running()) return "the camera is not streaming";
  camera_->set_paused(paused);
  link.send(Packet::make(kWebcam, {{"paused", paused}}));
  emit_(paused ? "camera-paused" : "camera-resumed");
  return {};
}

// Either failure is also answered on the link with streaming false and a reason, so the desktop
// learns that no stream will follow.
void PhoneScreen::start_camera(LinkConnection& link) {
  if (camera_units_.empty()) {
    link.send(Packet::make(kWebcam, {{"streaming", false}, {"error", "No camera on this phone."}}));
    return;
  }
  camera_ = std::make_unique<ClipStream>();
  std::string error = announce_camera(link, *camera_);
  if (!error.empty()) {
    emit_("camera-failed " + error);
    link.send(Packet::make(kWebcam, {{"streaming", false}, {"error", error}}));
    return;
  }
  emit_("camera-streaming " + facing_);
}

std::string PhoneScreen::announce_camera(LinkConnection& link, ClipStream& stream) {
  int port = 0;
  auto& io = io_;
  auto emit = emit_;
  std::string error = stream.start(
      tls_, link.peer_cert(), camera_units_, camera_fps_, true, port,
      [&io, emit](bool done, std::uint64_t bytes, std::string why) {
        asio::post(io, [emit, done, bytes, why] {
          emit(done ? "camera-ended " + std::to_string(bytes) : "camera-failed " + why);
        });
      });
  if (!error.empty()) return error;
  Packet packet = Packet::make(kWebcam, {{"streaming", true}, {"facing", facing_}});
  packet.payload_size = -1;
  packet.payload_transfer_info = {{"port", port}};
  link.send(packet);
  return {};
}

// Every stream has its own port and thread and is kept until this object is destroyed; the
// desktop's stop reaches camera_ only. If one fails to start, those announced before it keep
// playing.
std::string PhoneScreen::flood_camera(LinkConnection& link, int count) {
  if (camera_units_.empty()) return "no camera clip";
  for (int i = 0; i < count; ++i) {
    flood_.push_back(std::make_unique<ClipStream>());
    if (auto error = announce_camera(link, *flood_.back()); !error.empty()) return error;
  }
  emit_("camera-flooded " + std::to_string(count));
  return {};
}

// A screen packet may ask for a key frame and a stop together, but of the webcam's requests one is
// carried out, start before flip before stop.
void PhoneScreen::on_packet(LinkConnection& link, const Packet& packet) {
  PacketFields fields(packet.body);
  if (packet.type == kScreenRequest) {
    if (fields.boolean_or("keyframe", false) && screen_) screen_->request_key_frame();
    if (fields.boolean_or("stop", false) && screen_) screen_->stop();
  } else if (packet.type == kWebcamRequest) {
    if (fields.boolean_or("start", false)) {
      if (camera_) camera_->stop();
      // The old stream's thread is waited for here, before the new stream starts listening.
      camera_.reset();
      start_camera(link);
    } else if (fields.boolean_or("flip", false)) {
      // The running stream is not touched: only the facing told to the desktop changes, and it is
      // kept for the next start.
      facing_ = facing_ == "back" ? "front" : "back";
      link.send(Packet::make(kWebcam, {{"streaming", true}, {"facing", facing_}}));
      emit_("camera-flipped " + facing_);
    } else if (fields.boolean_or("stop", false) && camera_) {
      camera_->stop();
    }
  }
}

}  // namespace halcyra::phone
