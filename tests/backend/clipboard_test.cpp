// The clipboard both ways between the real backend, the phone simulator over TLS and the real
// X clipboard of the display the test runs under (CTest starts it under xvfb-run); the X side is
// read and written with xclip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string x_clipboard() { return run_command("xclip -o -selection clipboard 2>/dev/null"); }

// xclip serves the selection until one program has read it, then ends.
void set_x_clipboard(const std::string& text) {
  FILE* p = ::popen("xclip -i -selection clipboard -loops 1 >/dev/null 2>&1", "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(text.data(), 1, text.size(), p);
  ::pclose(p);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(Clipboard, BothWaysThroughTheRealClipboardWithoutEcho) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // The backend's environment is private; the display is handed on by name.
  std::map<std::string, std::string> display = {{"DISPLAY", std::getenv("DISPLAY")}};
  if (const char* auth = std::getenv("XAUTHORITY")) display["XAUTHORITY"] = auth;
  BackendProcess backend(display, {}, Program::product);
  auto events = backend.websocket("/ui/events");
  PhoneProcess phone;
  ASSERT_TRUE(pair_phone(backend, *events, phone));

  struct Case {
    std::string how, text;
  };
  // Phone to PC, as a clip and as a shared text.
  for (const Case& c :
       {Case{"send kdeconnect.clipboard {\"content\":\"from the phone\"}", "from the phone"},
        Case{"share-text shared words", "shared words"}}) {
    SCOPED_TRACE(c.how);
    phone.run(c.how);
    EXPECT_TRUE(eventually([&] { return x_clipboard() == c.text; })) << x_clipboard();
    auto last = backend.get("/clipboard/last-sync").json();
    EXPECT_EQ(last["direction"], "received") << last.dump();
    EXPECT_EQ(last["preview"], c.text);
  }
  // What came from the phone is not sent back to it.
  std::this_thread::sleep_for(1s);
  phone.run("echo checked-echo");
  auto until_marker = phone.expect("^echo checked-echo");
  ASSERT_TRUE(until_marker);
  EXPECT_EQ(phone.output().find("event packet kdeconnect.clipboard {"), std::string::npos)
      << phone.output();

  // PC to phone: copied on the PC, sent to the phone.
  set_x_clipboard("copied on the PC\nsecond line");
  EXPECT_TRUE(phone.expect(
      R"(^event packet kdeconnect\.clipboard \{"content":"copied on the PC\\nsecond line"\})"))
      << phone.output();
  auto last = backend.get("/clipboard/last-sync").json();
  EXPECT_EQ(last["direction"], "sent") << last.dump();
  EXPECT_EQ(last["preview"], "copied on the PC second line");

  // A phone that links again is told our clip and its time.
  int port = backend.get("/pairing/qr-payload").json()["tcp_port"];
  phone.run("disconnect");
  phone.run("connect 127.0.0.1 " + std::to_string(port));
  EXPECT_TRUE(phone.expect(
      R"(^event packet kdeconnect\.clipboard\.connect \{"content":"copied on the PC\\nsecond line","timestamp":[1-9][0-9]*\})"))
      << phone.output();
  // An older clip from the phone on its link does not replace ours.
  phone.run("send kdeconnect.clipboard.connect {\"content\":\"stale\",\"timestamp\":1000}");
  std::this_thread::sleep_for(1s);
  // (xclip has left with its one read, so the X clipboard itself is empty by now.)
  EXPECT_EQ(backend.get("/clipboard/last-sync").json()["direction"], "sent");
  EXPECT_EQ(x_clipboard(), "");
  EXPECT_EQ(backend.post("/clipboard/clear").status, 200u);
  EXPECT_TRUE(backend.get("/clipboard/last-sync").json().is_null());
  // No clipboard text in the backend's output.
  EXPECT_EQ(backend.output().find("copied on the PC"), std::string::npos);
  EXPECT_EQ(backend.output().find("from the phone"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::test
