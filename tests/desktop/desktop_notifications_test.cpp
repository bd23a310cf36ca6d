// Desktop notifications on a private session bus with a recording notification server: the real
// backend raises them for a real phone's notifications and calls, a received file is announced
// with an "Open" action that opens that file and nothing else (through the supervising host's
// file-opening socket when there is one, else with xdg-open), and the backend carries on when
// they are turned off or there is no bus or no server.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "desktop/desktop_alerts.h"
#include "desktop/desktop_notifier.h"

namespace halcyra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lines of a child's standard output as they come.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line matching `pattern`, consuming those before it; nullopt on timeout or end.
  std::optional<std::string> expect(const std::string& pattern,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!lines_.empty()) {
        std::string line = lines_.front();
        lines_.erase(lines_.begin());
        seen_ += line + "\n";
        if (std::regex_search(line, re)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return std::nullopt;
    }
  }
  // Everything that came within `wait`, unread lines included.
  std::string drain(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) break;
    }
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    seen_ += out;
    lines_.clear();
    return out;
  }
  const std::string& seen() const { return seen_; }

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }
  int fd_;
  std::string partial_, seen_;
  std::vector<std::string> lines_;
};

// A session bus of the test's own.
class PrivateBus {
 public:
  PrivateBus() {
    child_ = spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address"},
                         inherited_environment(), {.output = {}, .pipe_stdout = true});
    Lines out(child_.stdout_fd);
    if (auto line = out.expect("^unix:")) address_ = *line;
  }
  ~PrivateBus() { stop_child(child_.pid, "dbus-daemon"); }
  const std::string& address() const { return address_; }

 private:
  Spawned child_;
  std::string address_;
};

// The recording notification server (notification_server.cpp) on `bus`.
class NotificationServer {
 public:
  explicit NotificationServer(const PrivateBus& bus) {
    auto env = inherited_environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    child_ = spawn_child(
        {program_path("HALCYRA_NOTIFICATION_SERVER_BIN", HALCYRA_DEFAULT_NOTIFICATION_SERVER_BIN)},
        env, {.output = {}, .pipe_stdin = true, .pipe_stdout = true});
    lines_.emplace(child_.stdout_fd);
    ready = lines_->expect("^ready$").has_value();
  }
  ~NotificationServer() {
    ::close(child_.stdin_fd);
    stop_child(child_.pid, "notification server");
  }
  // The next Notify call, as the server printed it.
  std::optional<json> next_notify(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto line = lines_->expect("^notify ", timeout);
    if (!line) return std::nullopt;
    return json::parse(line->substr(7));
  }
  bool expect_close(std::uint32_t id) {
    return lines_->expect("^close " + std::to_string(id) + "$").has_value();
  }
  void command(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(child_.stdin_fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    ASSERT_TRUE(lines_->expect("^done "));
  }
  std::string drain(std::chrono::milliseconds wait) { return lines_->drain(wait); }

  bool ready = false;

 private:
  Spawned child_;
  std::optional<Lines> lines_;
};

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

std::string send(const std::string& type, const json& body) {
  return "send " + type + " " + body.dump();
}

class DesktopNotifications : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    ASSERT_TRUE(server.ready);
  }
  PrivateBus bus;
  NotificationServer server{bus};
};

TEST_F(DesktopNotifications, PhoneNotificationsAndCallsReachTheDesktop) {
  BackendProcess b({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Desk Phone"});
  ASSERT_TRUE(pair_phone(b, *events, phone));

  // What was already on the phone when it was asked is not raised again.
  phone.run(send("kdeconnect.notification",
                 {{"id", "old"}, {"appName", "Mail"}, {"title", "Old"}, {"silent", true}}));
  phone.run(send("kdeconnect.notification", {{"id", "n1"},
                                             {"appName", "Chat"},
                                             {"title", "Lunch?"},
                                             {"text", "<b>at 1</b> & <a href=\"x\">more</a>"}}));
  auto shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_EQ((*shown)["app_name"], "Halcyra");
  EXPECT_EQ((*shown)["summary"], "Chat: Lunch?");
  // Servers read markup in the body: the phone's text is shown as text.
  EXPECT_EQ((*shown)["body"], "&lt;b&gt;at 1&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;more&lt;/a&gt;");
  EXPECT_EQ((*shown)["actions"], json::array());
  EXPECT_EQ((*shown)["hints"]["desktop-entry"], "'halcyra'");
  const std::uint32_t first = (*shown)["id"];

  // An update replaces it; the phone taking it away takes it down.
  phone.run(send("kdeconnect.notification",
                 {{"id", "n1"}, {"appName", "Chat"}, {"title", "Lunch?"}, {"text", "at 2"}}));
  shown = server.next_notify();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["replaces_id"], first);
  EXPECT_EQ((*shown)["body"], "at 2");
  phone.run(send("kdeconnect.notification", {{"id", "n1"}, {"isCancel", true}}));
  EXPECT_TRUE(server.expect_close(first));

  // Its icon is shown once it has arrived; a notification with an icon already kept shows it at
  // once.
  const std::string icon = std::string(HALCYRA_PHONE_FIXTURES) + "/album_art.png";
  phone.run("notify-icon " + icon + R"( {"id":"n2","appName":"Chat","title":"Pic"})");
  shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_FALSE((*shown)["hints"].contains("image-path")) << shown->dump();
  const std::uint32_t with_icon = (*shown)["id"];
  shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_EQ((*shown)["replaces_id"], with_icon);
  EXPECT_EQ((*shown)["summary"], "Chat: Pic");
  const std::string image = (*shown)["hints"].value("image-path", "");
  EXPECT_TRUE(image.starts_with("'file://") && image.ends_with(".icon'")) << image;
  phone.run("notify-icon " + icon + R"( {"id":"n3","appName":"Chat","title":"Again"})");
  shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_EQ((*shown)["summary"], "Chat: Again");
  EXPECT_EQ((*shown)["hints"].value("image-path", ""), image);
  phone.run(send("kdeconnect.notification", {{"id", "n2"}, {"isCancel", true}}));
  EXPECT_TRUE(server.expect_close(with_icon));

  // A call rings until it is answered; a missed one says so.
  phone.run(send("kdeconnect.telephony",
                 {{"event", "ringing"}, {"contactName", "Alice"}, {"phoneNumber", "+15550100"}}));
  shown = server.next_notify();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["summary"], "Incoming call");
  EXPECT_EQ((*shown)["body"], "Alice on Desk Phone");
  EXPECT_EQ((*shown)["hints"]["urgency"], "0x02");
  const std::uint32_t call = (*shown)["id"];
  phone.run(send("kdeconnect.telephony", {{"event", "ringing"}, {"isCancel", "true"}}));
  EXPECT_TRUE(server.expect_close(call));
  phone.run(send("kdeconnect.telephony", {{"event", "missedCall"}, {"phoneNumber", "+15550100"}}));
  shown = server.next_notify();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["summary"], "Missed call");
  EXPECT_EQ((*shown)["body"], "+15550100 on Desk Phone");
  EXPECT_EQ((*shown)["hints"]["urgency"], "0x01");

  // A file the phone shares is announced once it is saved, with "Open".
  const auto gift = b.config_home().parent_path() / "gift.txt";
  std::ofstream(gift) << "for you";
  phone.run("share-file " + gift.string());
  shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_EQ((*shown)["summary"], "File received");
  EXPECT_EQ((*shown)["body"], "gift.txt from Desk Phone");
  EXPECT_EQ((*shown)["actions"], json::array({"default", "Open", "open", "Open"}));
  phone.stop();
}

// A phone's text is shown as text: markup escaped in the summary as in the body, and nothing
// that acts instead of showing (bells, terminal sequences, direction overrides, separators) gets
// through, neither to the desktop nor into the name a received file is saved under.
TEST_F(DesktopNotifications, APhonesTextArrivesAsPlainText) {
  BackendProcess b({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Desk Phone"});
  ASSERT_TRUE(pair_phone(b, *events, phone));

  phone.run(send("kdeconnect.notification",
                 {{"id", "n1"},
                  {"appName", "<b>Chat</b>"},
                  {"title",
                   "<a href=\"file:///etc/passwd\">Ann</a>\a\x1B[31m & bidi-\u202Egpj.exe\u2028"
                   "next\uFEFF"},
                  {"text", "line\u2028two\x1B]0;title\a\u2066x\u2069\r\n<i>three</i>"}}));
  auto shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_EQ((*shown)["summary"],
            "&lt;b&gt;Chat&lt;/b&gt;: &lt;a href=\"file:///etc/passwd\"&gt;Ann&lt;/a&gt; &amp; "
            "bidi-gpj.exe next");
  EXPECT_EQ((*shown)["body"], "line\ntwox\n&lt;i&gt;three&lt;/i&gt;");

  // A file whose name would read "bidi-exe.jpg" is saved, and announced, as what it is.
  const auto gift = b.config_home().parent_path() / "gift.exe";
  std::ofstream(gift) << "MZ";
  phone.run("share-file " + gift.string() + " name=bidi-\u202Egpj.exe\u200B");
  shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output();
  EXPECT_EQ((*shown)["body"], "bidi-gpj.exe from Desk Phone");
  EXPECT_TRUE(fs::exists(b.config_home().parent_path() / "downloads" / "bidi-gpj.exe"));
  phone.stop();
}

// What the server is given for a notice's texts, whoever raised it.
TEST(DesktopNoticeTexts, AreEscapedCleanedAndCut) {
  struct Case {
    const char* name;
    std::string in, summary, body;
  };
  const std::string cut_summary = std::string(desktop::DesktopNotifier::kMaxSummaryChars, 's');
  const std::string cut_body = std::string(desktop::DesktopNotifier::kMaxBodyChars, 'b');
  const Case cases[] = {
      {"markup", "<b>x</b> & <a href='file:///'>y</a>",
       "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href='file:///'&gt;y&lt;/a&gt;",
       "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href='file:///'&gt;y&lt;/a&gt;"},
      {"entity stays text", "&amp;lt;", "&amp;amp;lt;", "&amp;amp;lt;"},
      {"controls", std::string("a\0b\a\x7F\u0085c", 8), "ab c", "ab\nc"},
      {"escape sequences", "\x1B[2J\x1B]0;t\ax", "x", "x"},
      {"direction", "\u202Ecod.exe\u202C\u2067\u200F", "cod.exe", "cod.exe"},
      {"separators", "a\u2028b\u2029c", "a b c", "a\nb\nc"},
      {"invalid utf8", "a\xC3", "a\uFFFD", "a\uFFFD"},
      {"long", std::string(5000, 's'), cut_summary + "\u2026", std::string(1000, 's') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop::DesktopNotifier::shown_summary(c.in), c.summary);
    EXPECT_EQ(desktop::DesktopNotifier::shown_body(c.in), c.body);
  }
  EXPECT_EQ(desktop::DesktopNotifier::shown_body(std::string(5000, 'b')), cut_body + "\u2026");
}

// The phone's "Ping" reaches the desktop, with the few words the user added, if any; a second
// ping replaces the first rather than piling up.
TEST_F(DesktopNotifications, APhonesPingReachesTheDesktop) {
  BackendProcess b({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Ping Phone"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  phone.run(send("kdeconnect.ping", {{"message", "Where is my laptop?"}}));
  auto shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output() << phone.output();
  EXPECT_EQ((*shown)["summary"], "Ping from Ping Phone");
  EXPECT_EQ((*shown)["body"], "Where is my laptop?");
  const std::uint32_t first = (*shown)["id"];
  phone.run(send("kdeconnect.ping", json::object()));
  shown = server.next_notify();
  ASSERT_TRUE(shown) << phone.output();
  EXPECT_EQ((*shown)["summary"], "Ping from Ping Phone");
  EXPECT_EQ((*shown)["body"], "");
  EXPECT_EQ((*shown)["replaces_id"], first);
  phone.stop();
}

// A phone's user rings this PC to find it: one urgent notice names the phone, however often it
// asks, and goes when the ringing is stopped on the page.
TEST_F(DesktopNotifications, FindMyPcNamesThePhoneOnceUntilStopped) {
  BackendProcess b({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Lost Pixel"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  for (int i = 0; i < 5; ++i) phone.run("find-pc");
  // After the requests: the next notice is the ping's only if the requests raised just one.
  phone.run(send("kdeconnect.ping", json::object()));
  auto shown = server.next_notify();
  ASSERT_TRUE(shown) << b.output() << phone.output();
  EXPECT_EQ((*shown)["summary"], "Lost Pixel is looking for this PC");
  EXPECT_EQ((*shown)["hints"]["urgency"], "0x02");
  const std::uint32_t id = (*shown)["id"];
  auto ping = server.next_notify();
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["summary"], "Ping from Lost Pixel");
  ASSERT_EQ(b.post("/find-my-pc/stop").status, 200u);
  EXPECT_TRUE(server.expect_close(id));
  phone.stop();
}

TEST_F(DesktopNotifications, TurnedOffShowsNothing) {
  BackendProcess b(
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HALCYRA_DESKTOP_NOTIFICATIONS", "0"}}, {},
      Program::product);
  auto events = b.websocket("/ui/events");
  PhoneProcess phone({"--name", "Quiet Phone"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  phone.run(send("kdeconnect.notification", {{"id", "n1"}, {"title", "Hi"}, {"text", "there"}}));
  phone.run(send("kdeconnect.telephony", {{"event", "ringing"}, {"contactName", "Bob"}}));
  ASSERT_TRUE(wait_until([&] { return !b.get("/notifications").json().empty(); }));
  ASSERT_TRUE(wait_until([&] { return !b.get("/call/state").json().is_null(); }));
  EXPECT_EQ(server.drain(std::chrono::seconds(1)), "");
  EXPECT_NE(b.output().find("desktop notifications are turned off"), std::string::npos);
  phone.stop();
}

TEST(DesktopNotificationsUnavailable, TheBackendCarriesOnWithoutBusOrServer) {
  PrivateBus bus;  // a bus with no notification server on it
  struct Case {
    const char* name;
    std::string address;
    const char* logged;
  } cases[] = {
      {"no server", bus.address(), "no desktop notification server answers"},
      {"no bus", "unix:path=/nonexistent/halcyra-test-bus", "no session bus"},
  };
  for (const auto& c : cases) {
    BackendProcess b({{"DBUS_SESSION_BUS_ADDRESS", c.address}}, {}, Program::product);
    auto events = b.websocket("/ui/events");
    PhoneProcess phone({"--name", "Phone"});
    ASSERT_TRUE(pair_phone(b, *events, phone)) << c.name;
    for (const char* id : {"n1", "n2", "n3"})
      phone.run(send("kdeconnect.notification", {{"id", id}, {"title", "t"}}));
    ASSERT_TRUE(wait_until([&] { return b.get("/notifications").json().size() == 3u; })) << c.name;
    EXPECT_TRUE(wait_until([&] { return b.output().find(c.logged) != std::string::npos; }))
        << c.name << "\n"
        << b.output();
    usleep(300000);
    // Said once, not once per notification.
    std::string out = b.output();
    EXPECT_EQ(out.find(c.logged), out.rfind(c.logged)) << c.name << "\n" << out;
    EXPECT_TRUE(b.alive()) << c.name;
    phone.stop();
  }
}

// In process: a received file is announced with "Open", which runs xdg-open on exactly that file.
TEST_F(DesktopNotifications, AReceivedFileOpensFromItsNotification) {
  auto dir = fs::canonical(make_temp_dir("halcyra-desktop-test-"));
  auto bin = dir / "bin";
  fs::create_directory(bin);
  auto opened = dir / "opened";
  // Stands in for xdg-open: records its arguments, one per line.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                                  << opened.string() << "'; done\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto file = dir / "holiday; $(touch pwned) photo.jpg";
  std::ofstream(file) << "jpeg";
  fs::create_symlink(file, dir / "link.jpg");

  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  struct Recorder : core::EventSink {
    void publish(core::UiEvent event) override { types.push_back(core::type_of(event)); }
    std::vector<std::string> types;
  } page;
  {
    desktop::DesktopNotifier notifier(true);
    desktop::DesktopEventSink sink(page, notifier);
    sink.publish(core::FileReceived{"p1", "Pixel", file.filename().string(), file.string()});
    auto shown = server.next_notify();
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["summary"], "File received");
    EXPECT_EQ((*shown)["body"], file.filename().string() + " from Pixel");
    EXPECT_EQ((*shown)["actions"], json::array({"default", "Open", "open", "Open"}));
    EXPECT_EQ(page.types, std::vector<std::string>{"file_received"});

    // Paths that are not plain files named as they are get no action.
    for (auto bad : {(dir / "link.jpg").string(), (dir / "bin" / ".." / "opened").string(),
                     std::string("relative.jpg"), (dir / "missing.jpg").string()}) {
      sink.publish(core::FileReceived{"p1", "", "x", bad});
      auto plain = server.next_notify();
      ASSERT_TRUE(plain) << bad;
      EXPECT_EQ((*plain)["actions"], json::array()) << bad;
    }

    // An action on a notice that offered none opens nothing; "Open" on the file opens it.
    server.command("invoke " + std::to_string((*shown)["id"].get<int>() + 1) + " open");
    server.command("invoke " + std::to_string((*shown)["id"].get<int>()) + " open");
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }));
  }
  usleep(200000);
  std::ifstream in(opened);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, file.string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  fs::remove_all(dir);
}

// Under a host: "Open" asks the host's file-opening socket (with the run's token) and runs
// nothing itself, so the application is not started inside the backend's tree.
TEST_F(DesktopNotifications, UnderAHostTheHostOpensTheFile) {
  auto dir = fs::canonical(make_temp_dir("halcyra-desktop-test-"));
  auto bin = dir / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\ntouch '" << (dir / "xdg-open-ran").string()
                                  << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto file = dir / "report.pdf";
  std::ofstream(file) << "pdf";

  // The host's side: one request, read to its end, answered "ok".
  const std::string socket_path = (dir / "open").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string request;
  std::thread host([&] {
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) return;
    int c = ::accept(listener, nullptr, nullptr);
    char buffer[1024];
    for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
      request.append(buffer, static_cast<std::size_t>(n));
    (void)!::write(c, "ok\n", 3);
    ::close(c);
  });

  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const std::string token(64, 'c');
  struct Quiet : core::EventSink {
    void publish(core::UiEvent) override {}
  } page;
  {
    desktop::DesktopNotifier notifier(true, {socket_path, token});
    desktop::DesktopEventSink sink(page, notifier);
    sink.publish(core::FileReceived{"p1", "", "report.pdf", file.string()});
    auto shown = server.next_notify();
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["actions"], json::array({"default", "Open", "open", "Open"}));
    server.command("invoke " + std::to_string((*shown)["id"].get<int>()) + " default");
    host.join();
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ::close(listener);
  EXPECT_EQ(request, token + "\n" + file.string());
  EXPECT_FALSE(fs::exists(dir / "xdg-open-ran"));
  fs::remove_all(dir);
}

// Under a host, a phone ringing this PC also asks the host (with the run's token) to bring the
// window to the front.
TEST_F(DesktopNotifications, UnderAHostFindMyPcAsksForTheWindow) {
  auto dir = fs::canonical(make_temp_dir("halcyra-desktop-test-"));
  const std::string socket_path = (dir / "open").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string request;
  std::thread host([&] {
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) return;
    int c = ::accept(listener, nullptr, nullptr);
    char buffer[1024];
    for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
      request.append(buffer, static_cast<std::size_t>(n));
    (void)!::write(c, "ok\n", 3);
    ::close(c);
  });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string token(64, 'c');
  struct Quiet : core::EventSink {
    void publish(core::UiEvent) override {}
  } page;
  {
    desktop::DesktopNotifier notifier(true, {socket_path, token});
    desktop::DesktopEventSink sink(page, notifier, {socket_path, token});
    sink.publish(core::FindMyPcStarted{"phone", "Lost Pixel", true, std::nullopt});
    ASSERT_TRUE(server.next_notify());
    host.join();
  }
  ::close(listener);
  EXPECT_EQ(request, token + "\npresent");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halcyra::test
