/*
 * Checks the verdict on whether a sound server could be found, against real unix sockets and
 * client.conf files in a scratch directory made for each test. The fixture creates that directory
 * and holds the listening descriptors until teardown. One test fills in the places by hand and
 * walks a table of cases; the other takes them from the process environment, which it changes and
 * then puts back.
 */
#include "pc/sound_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace halcyra::pc {
namespace {

namespace fs = std::filesystem;

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halcyra-sound-server-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    for (int fd : sockets) ::close(fd);
    fs::remove_all(dir);
  }
  // A listening unix socket at `path`, as a running server leaves it.
  void listen_at(const fs::path& path) {
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the copy of one byte less than the array keep the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    sockets.push_back(fd);
  }
  fs::path dir;
  // Descriptors stay open until TearDown, so that the sockets are still listening while a test
  // asks for the verdict.
  std::vector<int> sockets;
};

TEST_F(SoundServerTest, LoadsTheClientOnlyWhereItCouldFindAServer) {
  struct Case {
    const char* name;
    std::string pulse_server;
    bool display;
    const char* socket;  // made at dir/native: "socket", "file" or ""
    const char* config;  // written to dir/client.conf when set
    bool found;
  } cases[] = {
      {"nothing", "", false, "", nullptr, false},
      {"PULSE_SERVER", "tcp:192.0.2.1", false, "", nullptr, true},
      {"a display may name one", "", true, "", nullptr, true},
      {"a server's socket", "", false, "socket", nullptr, true},
      {"a plain file where the socket would be", "", false, "file", nullptr, false},
      {"client.conf names a server", "", false, "", "; comment\ndefault-server = unix:/x\n", true},
      {"client.conf, commented out", "", false, "", "; default-server = unix:/x\n", false},
      {"client.conf, empty value", "", false, "", "default-server =\n", false},
      {"client.conf, localhost on", "", false, "", "auto-connect-localhost = yes\n", true},
      {"client.conf, localhost off", "", false, "", "auto-connect-localhost = no\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory; otherwise the socket or client.conf of an earlier
    // case would decide the later ones.
    fs::remove_all(dir / "case");
    fs::create_directories(dir / "case");
    SoundServerPlaces places;
    places.pulse_server = c.pulse_server;
    places.display = c.display;
    // The first entry of both lists never exists, so a case is found only if the check carries on
    // past a missing path to the second one.
    places.sockets = {dir / "case" / "missing" / "native", dir / "case" / "native"};
    places.configs = {dir / "case" / "missing.conf", dir / "case" / "client.conf"};
    if (std::string(c.socket) == "socket") listen_at(dir / "case" / "native");
    if (std::string(c.socket) == "file") std::ofstream(dir / "case" / "native") << "x";
    if (c.config) std::ofstream(dir / "case" / "client.conf") << c.config;
    std::string why = why_no_sound_server(places);
    if (c.found) {
      EXPECT_EQ(why, "");
    } else {
      // Searching backwards from position 0 can match only at the very start, so 0 means the
      // reason begins with these words.
      EXPECT_EQ(why.rfind("there is no sound server", 0), 0u) << why;
    }
  }
}

TEST_F(SoundServerTest, FindsTheSocketInTheRuntimeDirectory) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may overwrite or free the text getenv pointed to.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto places = sound_server_places();
  EXPECT_NE(std::find(places.sockets.begin(), places.sockets.end(), dir / "pulse" / "native"),
            places.sockets.end());
  listen_at(dir / "pulse" / "native");
  // A PULSE_SERVER or DISPLAY on the machine running the test would give an empty reason by
  // itself, whatever the socket does.
  places.pulse_server.clear();
  places.display = false;
  EXPECT_EQ(why_no_sound_server(places), "");
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace halcyra::pc
