/*
 * Runs two guards inside one process to play the first and second copy of the program. This works
 * because flock belongs to the open file, so a second open of the lock file conflicts even within
 * the same process. The fixture points XDG_RUNTIME_DIR at a new directory for each test, which
 * keeps the lock and socket files of the tests apart.
 */
#include "core/running_copy_guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace halcyra {
namespace {

// Each test gets its own private runtime directory.
class Guard : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array. It creates the
    // directory with mode 0700, which the guard's privacy check demands.
    char pattern[] = "/tmp/halcyra-guard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Guard, SecondCopyHandsOverArgumentsAndDirectory) {
  RunningCopyGuard first("com.halcyra.test");
  RunningCopyGuard::Role role{};
  std::string error;
  ASSERT_TRUE(first.acquire({{"halcyra"}, "/"}, role, error)) << error;
  EXPECT_EQ(role, RunningCopyGuard::Role::first);

  std::optional<Handover> received;
  // The hand-over needs a reader at the same time, because the second acquire waits for the first
  // copy to close the connection.
  std::thread reader([&] {
    pollfd p{first.listen_fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) received = first.accept_handover();
  });
  RunningCopyGuard second("com.halcyra.test");
  RunningCopyGuard::Role second_role{};
  ASSERT_TRUE(second.acquire({{"halcyra", "--x", "ü"}, "/home/me"}, second_role, error)) << error;
  // Joining first makes the reader's write to received visible here.
  reader.join();
  EXPECT_EQ(second_role, RunningCopyGuard::Role::handed_over);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->args, (std::vector<std::string>{"halcyra", "--x", "ü"}));
  EXPECT_EQ(received->cwd, "/home/me");
}

TEST_F(Guard, StaleSocketDoesNotBlockTheNextStart) {
  // A socket file left behind by a copy that died without cleaning up.
  const std::string path = dir_ + "/com.halcyra.test.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing a bound Unix socket leaves its file in place, which is the state a crash leaves.
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  RunningCopyGuard guard("com.halcyra.test");
  RunningCopyGuard::Role role{};
  std::string error;
  ASSERT_TRUE(guard.acquire({{"halcyra"}, "/"}, role, error)) << error;
  EXPECT_EQ(role, RunningCopyGuard::Role::first);
}

TEST_F(Guard, ReleasedGuardLetsTheNextCopyBeFirst) {
  std::string error;
  RunningCopyGuard::Role role{};
  {
    RunningCopyGuard guard("com.halcyra.test");
    ASSERT_TRUE(guard.acquire({{"halcyra"}, "/"}, role, error)) << error;
  }
  // The first guard's destructor has closed its lock descriptor, so this acquire gets the lock at
  // once.
  RunningCopyGuard next("com.halcyra.test");
  ASSERT_TRUE(next.acquire({{"halcyra"}, "/"}, role, error)) << error;
  EXPECT_EQ(role, RunningCopyGuard::Role::first);
}

TEST_F(Guard, SharedRuntimeDirectoryIsNotUsed) {
  // Access for group and others fails the privacy check, so runtime_dir must fall back to its own
  // directory.
  chmod(dir_.c_str(), 0777);
  std::string dir, error;
  ASSERT_TRUE(RunningCopyGuard::runtime_dir(dir, error)) << error;
  EXPECT_NE(dir, dir_);
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace halcyra
