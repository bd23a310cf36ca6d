/*
 * Checks the keeper's framing over a connected socket pair that each test gets afresh. A frame
 * written to one end is read back from the other, with its payload decoded in the order it was
 * encoded and its descriptors tried out. The remaining cases feed in truncated or oversized input
 * and a closed peer, where the result must be a plain failure.
 */
#include "platform/posix/keeper_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace halcyra::keeper {
namespace {

class Sockets : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  // Tests that close an end themselves set its slot to -1, so it is not closed twice here.
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(Sockets, FrameCarriesPayloadAndDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  PayloadWriter payload;
  // The long last text makes the frame far larger than its small fields alone would.
  payload.text("/bin/true").u32(2).text("A=1").text(std::string(100000, 'x'));
  ASSERT_TRUE(send_frame(fds_[0], Message::spawn, payload.bytes(), {pipe_fds[1], pipe_fds[1]}));
  close(pipe_fds[1]);

  auto frame = receive_frame(fds_[1]);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->type, Message::spawn);
  PayloadReader in(frame->payload);
  EXPECT_EQ(in.text(), "/bin/true");
  EXPECT_EQ(in.u32(), 2u);
  EXPECT_EQ(in.text(), "A=1");
  EXPECT_EQ(in.text().size(), 100000u);
  EXPECT_TRUE(in.ok());
  EXPECT_TRUE(in.at_end());
  ASSERT_EQ(frame->fds.size(), 2u);
  // The received descriptors are the pipe's write end, closed on exec.
  for (int fd : frame->fds) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(write(frame->fds[0], "k", 1), 1);
  char got = 0;
  ASSERT_EQ(read(pipe_fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'k');
  for (int fd : frame->fds) close(fd);
  close(pipe_fds[0]);
}

TEST_F(Sockets, ShortOrOversizedInputIsRefused) {
  // The length prefix announces 5 bytes but only 2 follow, so the reader must fail rather than
  // return "ab".
  PayloadReader short_read(
      std::string_view("\x05\x00\x00\x00"
                       "ab",
                       6));
  EXPECT_EQ(short_read.text(), "");
  EXPECT_FALSE(short_read.ok());

  const std::string oversized = encode_header(Message::exited, kMaxPayload + 1);
  // Only the 8 header bytes are written, so the refusal has to come from the announced size.
  ASSERT_EQ(write(fds_[0], oversized.data(), oversized.size()), 8);
  EXPECT_FALSE(receive_frame(fds_[1]).has_value());
}

TEST_F(Sockets, PeerGoneIsNoFrameAndNoSignal) {
  close(fds_[1]);
  fds_[1] = -1;
  // Without SIGPIPE suppressed in the send, this write would end the test process.
  EXPECT_FALSE(send_frame(fds_[0], Message::kill_tree, PayloadWriter().u32(1).bytes(), {}));
  EXPECT_FALSE(receive_frame(fds_[0]).has_value());
}

}  // namespace
}  // namespace halcyra::keeper
