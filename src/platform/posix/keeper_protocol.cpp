/*
 * Turns typed messages into frames on a stream socket and back into messages. Sending writes an
 * eight-byte header, with any descriptors attached to it, and then the payload; receiving takes
 * the first byte together with the descriptors, then the other seven, then as many payload bytes
 * as the header announces. A stream has no message boundaries, so both sides loop over partial
 * transfers, and a failure midway leaves the socket inside a frame with no way to find the next
 * one.
 */
#include "platform/posix/keeper_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halcyra::keeper {

namespace {

constexpr int kMaxFds = 3;

// False also when the peer closes before `size` bytes have come. A size of zero succeeds without
// touching the socket, which is how an empty payload passes.
bool read_exact(int socket, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(socket, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = send(socket, data, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

PayloadWriter& PayloadWriter::u32(std::uint32_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  return *this;
}

// The length goes first, so "ab" takes six bytes: four holding 2, then the two characters.
PayloadWriter& PayloadWriter::text(std::string_view value) {
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
  return *this;
}

// A failure sticks: once a field is short, later reads give 0 or an empty string, so a caller can
// read all fields and check ok() once.
std::uint32_t PayloadReader::u32() {
  std::uint32_t value = 0;
  if (!ok_ || rest_.size() < sizeof value) {
    ok_ = false;
    return 0;
  }
  std::memcpy(&value, rest_.data(), sizeof value);
  rest_.remove_prefix(sizeof value);
  return value;
}

std::string PayloadReader::text() {
  const std::uint32_t size = u32();
  if (!ok_ || rest_.size() < size) {
    ok_ = false;
    return {};
  }
  std::string value(rest_.substr(0, size));
  rest_.remove_prefix(size);
  return value;
}

std::string encode_header(Message type, std::size_t payload_size) {
  PayloadWriter header;
  header.u32(static_cast<std::uint32_t>(type)).u32(static_cast<std::uint32_t>(payload_size));
  return header.bytes();
}

bool decode_header(const char* header, Message& type, std::uint32_t& payload_size) {
  PayloadReader reader(std::string_view(header, kHeaderSize));
  type = static_cast<Message>(reader.u32());
  payload_size = reader.u32();
  return reader.ok() && payload_size <= kMaxPayload;
}

bool send_frame(int socket, Message type, std::string_view payload, const std::vector<int>& fds) {
  // Checked before anything is sent, so a refusal leaves the stream intact. The descriptor limit
  // also keeps the copy below inside `control`.
  if (payload.size() > kMaxPayload || fds.size() > kMaxFds) return false;
  std::string header = encode_header(type, payload.size());
  iovec part{header.data(), header.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  // The descriptors travel with the header's first byte; the rest follows.
  ssize_t put;
  do {
    put = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (put < 0 && errno == EINTR);
  if (put <= 0) return false;
  const auto sent = static_cast<std::size_t>(put);
  // If sendmsg took only 3 header bytes, the remaining 5 go out here, without attaching the
  // descriptors again.
  return write_all(socket, header.data() + sent, header.size() - sent) &&
         write_all(socket, payload.data(), payload.size());
}

std::optional<Frame> receive_frame(int socket) {
  char header[kHeaderSize];
  iovec part{header, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  Frame frame;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the control header; with that removed, 12 bytes of data are three
    // descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      frame.fds.push_back(fd);
    }
  }
  // Received descriptors are already open in this process, so each failure from here on must close
  // them or they leak.
  auto drop_fds = [&] {
    for (int fd : frame.fds) close(fd);
    return std::nullopt;
  };
  if ((message.msg_flags & MSG_CTRUNC) != 0) return drop_fds();
  std::uint32_t size = 0;
  if (!read_exact(socket, header + 1, kHeaderSize - 1) ||
      !decode_header(header, frame.type, size)) {
    return drop_fds();
  }
  // The size is at most kMaxPayload here, which bounds what a peer can make this allocate.
  frame.payload.resize(size);
  if (!read_exact(socket, frame.payload.data(), size)) return drop_fds();
  return frame;
}

}  // namespace halcyra::keeper
