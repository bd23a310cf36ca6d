// The harness itself: it notices a process left behind, cleans up after the backend, and
// pairs the simulator over the real link.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

// Connects over loopback; a refusal lands in `ec` instead of throwing, and the socket closes on
// return.
bool listening(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(Harness, AProcessLeftBehindFailsTheTest) {
  // The shell ends on SIGTERM; the sleep it started does not.
  auto child = spawn_child({"/bin/sh", "-c", "sleep 60 & wait"}, inherited_environment(), {});
  // Gives the shell time to start its sleep; counted too early, the list of descendants would
  // still be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(descendants(child.pid).size(), 1u);
  // The failure stop_child() reports is the wanted result, so it is caught here rather than
  // failing this test. The settle time of 500 ms ends long before the 60 s sleep does.
  EXPECT_NONFATAL_FAILURE(
      stop_child(child.pid, "sh", true, std::chrono::seconds(10), std::chrono::milliseconds(500)),
      "sh left a process behind");
  // stop_child() also kills what it reports, so the sleep does not run on into the next test.
  EXPECT_TRUE(descendants(::getpid()).empty());
}

TEST(Harness, ChildrenFindTheAdbStandInFirst) {
  std::string path = inherited_environment()["PATH"];
  std::string first = path.substr(0, path.find(':'));
  EXPECT_TRUE(first.ends_with("/adb-path")) << path;
  EXPECT_EQ(::access((first + "/adb").c_str(), X_OK), 0) << first;
}

TEST(Harness, BackendTeardownLeavesNothing) {
  // Both outlive the block, because they are checked again once the backend's destructor has run.
  std::filesystem::path root;
  std::uint16_t port = 0;
  {
    BackendProcess b(Program::product);
    root = b.data_home().parent_path();
    port = b.port();
    EXPECT_TRUE(listening(port));
    EXPECT_TRUE(std::filesystem::exists(root));
  }
  // The same probe succeeded inside the block, so a refusal now comes from the teardown.
  EXPECT_FALSE(listening(port));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(descendants(::getpid()).empty());
}

TEST(Harness, PhonePairsOverTheLink) {
  BackendProcess b(Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Harness"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  auto devices = b.get("/pairing/devices").json();
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["id"], phone.id());
  EXPECT_EQ(devices[0]["connected"], true);
  EXPECT_EQ(phone.stop(), 0) << phone.output();
}

}  // namespace
}  // namespace halcyra::test
