// Messages between the host and its keeper process, over two Unix stream
// sockets: requests and their replies on the control socket, the ends of
// children on the event socket. A frame is its type and payload length (both
// 32-bit, host byte order: both ends run on the same machine) and the payload;
// a spawn request carries the child's three standard descriptors with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::keeper {

enum class Message : std::uint32_t {
  // host -> keeper, control socket
  spawn = 1,      // program, environment entries; fds: stdin, stdout, stderr
  kill_tree = 2,  // pid
  terminate = 3,  // pid
  // keeper -> host, control socket (the reply to each request)
  started = 10,       // pid
  spawn_failed = 11,  // error text
  tree_killed = 12,   // status, diagnostics
  terminated = 13,    // error number (0 on success)
  // keeper -> host, event socket
  exited = 20,  // pid, whether an exit code follows, the code
};

inline constexpr std::uint32_t kMaxPayload = 16u << 20;
inline constexpr std::size_t kHeaderSize = 8;

// Builds a payload field by field.
class PayloadWriter {
 public:
  PayloadWriter& u32(std::uint32_t value);
  PayloadWriter& text(std::string_view value);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads a payload field by field; any short or malformed field makes ok() false.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : rest_(bytes) {}
  std::uint32_t u32();
  std::string text();
  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Frame {
  Message type{};
  std::string payload;
  std::vector<int> fds;  // received descriptors, owned by the receiver
};

std::string encode_header(Message type, std::size_t payload_size);
// Parses a header; false when the length is out of bounds.
bool decode_header(const char* header, Message& type, std::uint32_t& payload_size);

// Blocking send of one frame on `socket`, with `fds` attached. False when the
// peer is gone; never raises SIGPIPE.
bool send_frame(int socket, Message type, std::string_view payload, const std::vector<int>& fds);
// Blocking receive of one frame, with any descriptors that came with it.
// Nothing at the peer's end or on any error.
std::optional<Frame> receive_frame(int socket);

}  // namespace halcyra::keeper
