// "This PC" in the media card against real parts: a private session bus with MPRIS test
// players, a real PulseAudio server, and the real backend; and the honest answer without them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Looks every 50 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts. The probe can run many times and has to bear being repeated.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return probe();
}

// A file that does not exist yet reads as empty, which lets callers poll a log before its process
// has written it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child of the test with its output in a file; stopped (and checked) at the end.
struct Child {
  Child(const std::string& label, std::vector<std::string> argv, Environment env,
        const fs::path& log)
      : label(label), log(log) {
    pid = spawn_child(argv, env, {.output = log}).pid;
  }
  // A test that has stopped the child itself sets `pid` to -1, so that the process is not stopped
  // twice.
  ~Child() {
    if (pid > 0) stop_child(pid, label);
  }
  // Searches the log from its beginning: a text printed earlier still counts, so one event seen
  // twice cannot be told from one seen once.
  bool said(const std::string& text) const {
    return read_file(log).find(text) != std::string::npos;
  }
  std::string label;
  fs::path log;
  pid_t pid = -1;
};

// Each test gets a private directory holding its sockets, logs and homes, with a bus of its own.
// Players and the sound server are started by the tests that need them. The user's own session is
// not involved, since the addresses given to the processes all point into this directory.
class PcMediaTest : public testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir("halcyra-pc-media-");
    ::chmod(root.c_str(), 0700);
    bus_address = "unix:path=" + (root / "bus").string();
    bus = std::make_unique<Child>(
        "dbus-daemon",
        std::vector<std::string>{HALCYRA_DBUS_DAEMON, "--session", "--nofork", "--nopidfile",
                                 "--address=" + bus_address},
        inherited_environment(), root / "dbus.log");
    // The daemon creates the socket file when it begins to listen, so players and the backend can
    // connect from here on.
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "bus"); }))
        << read_file(root / "dbus.log");
  }
  void TearDown() override {
    // Players go before the bus they are connected to, and the directory goes last because the
    // processes keep their logs and sockets in it.
    players.clear();
    pulse.reset();
    bus.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Starts a player on the private bus and waits until it reports ready, so a backend started
  // afterwards finds it there. The reference stays good when more players are added: the vector
  // may move its pointers, but not the Child objects behind them.
  Child& player(const std::string& name, const std::string& identity, bool playing) {
    auto env = inherited_environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    std::vector<std::string> argv{"/usr/bin/python3", HALCYRA_TEST_PLAYER, name, identity};
    if (playing) argv.push_back("--playing");
    players.push_back(std::make_unique<Child>("player " + name, argv, env, root / (name + ".log")));
    Child& c = *players.back();
    EXPECT_TRUE(eventually([&] { return c.said("event ready"); })) << read_file(c.log);
    return c;
  }

  // A real PulseAudio server with one null output, reachable only on its own socket.
  void start_pulse() {
    // A home of its own keeps the user's PulseAudio settings and cookie out of the test.
    fs::create_directories(root / "pulse-home");
    auto env = inherited_environment();
    env["HOME"] = (root / "pulse-home").string();
    env["XDG_RUNTIME_DIR"] = root.string();
    pulse_socket = (root / "pulse.socket").string();
    // With "-n" the server skips its default script, so the two modules named here make up its
    // whole setup. An idle time of -1 keeps it running while no client is connected, and anonymous
    // access spares the clients a cookie.
    pulse = std::make_unique<Child>(
        "pulseaudio",
        std::vector<std::string>{
            HALCYRA_PULSEAUDIO, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "--use-pid-file=no", "--system=no", "-L", "module-null-sink sink_name=halcyra_test",
            "-L", "module-native-protocol-unix socket=" + pulse_socket + " auth-anonymous=1"},
        env, root / "pulse.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(pulse_socket); }, 20s))
        << read_file(root / "pulse.log");
  }

  // pactl against the test's server: the output and whether it succeeded.
  std::string pactl(const std::string& args) {
    // The shell splits `args` into words. Error text is joined to the output, so a failed call
    // shows up in the assertion messages that print it.
    std::string command =
        "PULSE_SERVER=unix:" + pulse_socket + " " + HALCYRA_PACTL + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

  // A variable left out is how a test takes the bus or the sound server away from the backend,
  // even when one is running.
  std::map<std::string, std::string> backend_env(bool with_bus, bool with_pulse) {
    std::map<std::string, std::string> env;
    if (with_bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    if (with_pulse) env["PULSE_SERVER"] = "unix:" + pulse_socket;
    return env;
  }

  fs::path root;
  // SetUp() fills the bus address, but the socket path stays empty until start_pulse(), which
  // therefore comes before pactl() and before a backend environment with sound.
  std::string bus_address, pulse_socket;
  std::unique_ptr<Child> bus, pulse;
  std::vector<std::unique_ptr<Child>> players;
};

TEST_F(PcMediaTest, FollowsAndControlsThePcsPlayersAndVolume) {
  start_pulse();
  // Alpha is started paused and beta playing, which is what the choice of the active player below
  // rests on.
  Child& alpha = player("alpha", "Alpha Player", false);
  Child& beta = player("beta", "Beta Player", true);
  BackendProcess b(backend_env(true, true), {}, Program::product);

  // The playing player is the active one; volume and mute are the output's.
  json pc;
  // The probe leaves its last answer in `pc`, so the full comparison after it looks at the same
  // state that ended the wait. That comparison covers the whole object: an extra field would fail
  // it too.
  ASSERT_TRUE(eventually([&] {
    pc = b.get("/media/state").json()["pc"];
    return pc.is_object() && pc["app_name"] == "Beta Player";
  })) << b.get("/media/state").body;
  EXPECT_EQ(pc, (json{{"is_playing", true},
                      {"volume", 1.0},
                      {"muted", false},
                      {"title", "First Song"},
                      {"artist", "Test Band"},
                      {"app_name", "Beta Player"}}));
  EXPECT_FALSE(b.get("/media/state").json().contains("pc_unavailable"));

  struct Step {
    const char* path;
    json body;
    Child* player;
    const char* event;
  };
  // The order counts. Next moves to the second song and previous comes back to the first, while
  // play follows pause; so the state checked after the loop is "First Song", playing. Each event
  // is caused once, as said() could not tell a repeat.
  const Step steps[] = {{"/media/next", json::object(), &beta, "event Next"},
                        {"/media/pause", json::object(), &beta, "event Pause"},
                        {"/media/previous", json::object(), &beta, "event Previous"},
                        {"/media/play", json::object(), &beta, "event Play"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    auto r = b.post(s.path, s.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(eventually([&] { return s.player->said(s.event); })) << read_file(s.player->log);
  }
  // After the pause neither player was playing, yet previous and play still had to go to beta and
  // not over to alpha.
  EXPECT_FALSE(alpha.said("event Play"));
  EXPECT_TRUE(eventually([&] {
    pc = b.get("/media/state").json()["pc"];
    return pc["is_playing"] == true && pc["title"] == "First Song";
  })) << pc.dump();

  // Volume and mute reach the sound server; its own changes come back.
  ASSERT_EQ(b.post("/media/volume", {{"volume", 0.3}}).status, 200u);
  // The backend counts from 0 to 1 and pactl prints percent, so 0.3 is looked for as "30%".
  EXPECT_TRUE(eventually([&] {
    return pactl("get-sink-volume halcyra_test").find("30%") != std::string::npos;
  })) << pactl("get-sink-volume halcyra_test");
  ASSERT_EQ(b.post("/media/mute", {{"muted", true}}).status, 200u);
  EXPECT_TRUE(eventually(
      [&] { return pactl("get-sink-mute halcyra_test").find("yes") != std::string::npos; }));
  // These two changes go around the backend, straight to the server.
  pactl("set-sink-volume halcyra_test 55%");
  pactl("set-sink-mute halcyra_test 0");
  EXPECT_TRUE(eventually([&] {
    pc = b.get("/media/state").json()["pc"];
    // The server keeps volume in whole steps of 1/65536. 55% would be 36044.8 steps, so the value
    // cannot come back as exactly 0.55 and is compared with a tolerance.
    return pc["muted"] == false && std::abs(pc["volume"].get<double>() - 0.55) < 0.01;
  })) << pc.dump();

  // A player that goes away is no longer shown.
  stop_child(beta.pid, beta.label);
  // Tells the Child destructor that this process has already been stopped and reaped.
  beta.pid = -1;
  EXPECT_TRUE(eventually([&] {
    return b.get("/media/state").json()["pc"]["app_name"] == "Alpha Player";
  })) << b.get("/media/state").body;
  EXPECT_EQ(b.stop(), 0) << b.output();
}

TEST_F(PcMediaTest, PhonesSeeAndControlThePcsPlayers) {
  Child& alpha = player("alpha", "Alpha Player", true);
  // No sound server is given, so the volume set further down can go to the player alone.
  BackendProcess b(backend_env(true, false), {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone;
  ASSERT_TRUE(pair_phone(b, *events, phone));
  phone.run(R"(send kdeconnect.mpris.request {"requestPlayerList":true})");
  // expect() uses up the lines it passes, so these checks have to follow the order in which the
  // packets reach the phone.
  EXPECT_TRUE(phone.expect(R"(^event packet kdeconnect.mpris \{"playerList":\["Alpha Player"\])"))
      << phone.output();
  phone.run(R"(send kdeconnect.mpris.request {"player":"Alpha Player","requestNowPlaying":true})");
  EXPECT_TRUE(
      phone.expect(R"(^event packet kdeconnect.mpris .*"isPlaying":true.*"title":"First Song")"))
      << phone.output();
  phone.run(R"(send kdeconnect.mpris.request {"player":"Alpha Player","action":"Next"})");
  EXPECT_TRUE(eventually([&] { return alpha.said("event Next"); })) << read_file(alpha.log);
  // The player's own change reaches the phone unasked.
  EXPECT_TRUE(phone.expect(R"(^event packet kdeconnect.mpris .*"title":"Second Song")"))
      << phone.output();
  phone.run(R"(send kdeconnect.mpris.request {"player":"Alpha Player","setVolume":25})");
  // The phone sends whole percent and the player receives a fraction: 25 arrives as 0.25.
  EXPECT_TRUE(eventually([&] { return alpha.said("event Volume 0.25"); })) << read_file(alpha.log);
  // The packet as the Android app's pause button sends it.
  phone.run("send-fixture mpris_request_pause");
  EXPECT_TRUE(eventually([&] { return alpha.said("event Pause"); })) << read_file(alpha.log);
  EXPECT_EQ(phone.output().find("event error"), std::string::npos) << phone.output();
}

// The players and the sound output are reached through modules beside the backend. With a bus
// and a sound server there but without the modules, the backend runs on and says plainly what
// could not be loaded, for the media card and for desktop notifications.
TEST_F(PcMediaTest, WithoutItsModulesSaysWhatCannotBeLoaded) {
  start_pulse();
  auto alone = root / "alone";
  fs::create_directories(alone);
  // A link of its own: the backend looks for its modules beside the path it was started by.
  std::error_code linked;
  fs::create_hard_link(backend_program(Program::product), alone / "halcyra-backend", linked);
  // A hard link cannot cross file systems, and the temp dir may lie on another one than the build;
  // a copy serves as well.
  if (linked) fs::copy_file(backend_program(Program::product), alone / "halcyra-backend");
  const char* old = std::getenv("HALCYRA_BACKEND_BIN");
  // Copied into a string, because the pointer from getenv() may no longer hold the old value after
  // setenv().
  const std::string saved = old ? old : "";
  ::setenv("HALCYRA_BACKEND_BIN", (alone / "halcyra-backend").c_str(), 1);
  // The variable points at the lone program just while this backend starts. It is put back, or
  // removed if it was not set, before anything is asserted, so a failure cannot pass the changed
  // path on to later tests.
  auto b = std::make_unique<BackendProcess>(backend_env(true, true), fs::path{}, Program::product);
  if (old)
    ::setenv("HALCYRA_BACKEND_BIN", saved.c_str(), 1);
  else
    ::unsetenv("HALCYRA_BACKEND_BIN");

  auto state = b->get("/media/state").json();
  ASSERT_TRUE(state.contains("pc_unavailable")) << state.dump();
  const std::string why = state["pc_unavailable"];
  // rfind() with position 0 matches at the start alone, so it serves as "starts with". The
  // expected text stops at the bracket, and the reason that follows it is not compared.
  EXPECT_EQ(why.rfind("Media on this PC is unavailable: the media players module could not be "
                      "loaded (",
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("; the sound output module could not be loaded ("), std::string::npos) << why;
  auto play = b->post("/media/play");
  EXPECT_EQ(play.status, 409u);
  EXPECT_NE(play.body.find("The PC's media players cannot be reached: the media players module"),
            std::string::npos)
      << play.body;
  auto volume = b->post("/media/volume", {{"volume", 0.5}});
  EXPECT_EQ(volume.status, 409u);
  EXPECT_NE(volume.body.find("The PC's sound output cannot be reached: the sound output module"),
            std::string::npos)
      << volume.body;
  // Polled in the output, as this message has no route to ask and may come later than the answers
  // above.
  EXPECT_TRUE(eventually([&] {
    return b->output().find("the desktop notifications module could not be loaded (") !=
           std::string::npos;
  })) << b->output();
  EXPECT_TRUE(b->alive());
  // The backend is stopped first, then the directory with its program is removed.
  b.reset();
  fs::remove_all(alone);
}

// "Find my PC" from the phone: the ring tone is a stream of the sound server, the page and the
// desktop hear who asked, and the page's stop or the phone's going away silence it.
TEST_F(PcMediaTest, FindMyPcRingsThroughTheSoundServerUntilStopped) {
  start_pulse();
  BackendProcess b(backend_env(false, true), {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Lost Pixel"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  // Looks at the server itself, not at what the backend says of itself: the tone counts as playing
  // when a stream of this name is listed.
  auto ring_stream = [&] {
    return pactl("list sink-inputs").find("media.name = \"Find my PC\"") != std::string::npos;
  };
  ASSERT_FALSE(ring_stream()) << pactl("list sink-inputs");

  // The second round also shows that ringing can start again after it was stopped once.
  for (const char* ending : {"stop", "disconnect"}) {
    SCOPED_TRACE(ending);
    // A phone asking in a loop still rings once. The battery report after the requests shows
    // when the backend has read them all (a link's packets are handled in order).
    const int battery = std::string(ending) == "stop" ? 41 : 42;
    for (int i = 0; i < 5; ++i) phone.run("find-pc");
    phone.run("battery " + std::to_string(battery));
    auto started = events->next_event("find_my_pc_started");
    ASSERT_TRUE(started) << phone.output();
    ASSERT_TRUE(eventually([&] {
      auto devices = b.get("/pairing/devices").json();
      return devices.is_array() && !devices.empty() && devices[0]["battery_level"] == battery;
    })) << b.get("/pairing/devices").body;
    EXPECT_EQ((*started)["device_name"], "Lost Pixel");
    EXPECT_EQ((*started)["sound"], true);
    json state = b.get("/find-my-pc").json();
    EXPECT_EQ(state["ringing"], true) << state.dump();
    EXPECT_EQ(state["device_id"], phone.id());
    EXPECT_EQ(state["device_name"], "Lost Pixel");
    EXPECT_EQ(state["sound"], true) << state.dump();
    EXPECT_TRUE(eventually(ring_stream)) << pactl("list sink-inputs");
    // The first and the last newline are the same one when the list has a single line. An empty
    // list would pass as well, which is why the stream's presence is checked just before.
    EXPECT_EQ(pactl("list short sink-inputs").find('\n'),
              pactl("list short sink-inputs").rfind('\n'))
        << "one stream: " << pactl("list short sink-inputs");

    if (std::string(ending) == "stop") {
      auto stop = b.post("/find-my-pc/stop");
      ASSERT_EQ(stop.status, 200u) << stop.body;
      EXPECT_EQ(stop.json()["ringing"], false);
    } else {
      phone.run("disconnect");
    }
    auto stopped = events->next_event("find_my_pc_stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"],
              std::string(ending == std::string("stop") ? "stopped" : "disconnected"));
    // Not polled: by the time the stopped event is out, the stream has to be gone already.
    EXPECT_FALSE(ring_stream()) << pactl("list sink-inputs");
    EXPECT_EQ(b.get("/find-my-pc").json()["ringing"], false);
  }
  EXPECT_EQ(phone.output().find("event error"), std::string::npos) << phone.output();
}

// Without a sound server the PC still shows that it is looked for, and says the tone cannot play.
TEST_F(PcMediaTest, FindMyPcWithoutASoundServerSaysTheToneCannotPlay) {
  BackendProcess b(backend_env(false, false), {}, Program::product);
  auto events = b.websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Lost Pixel"});
  ASSERT_TRUE(pair_phone(b, *events, phone));
  phone.run("find-pc");
  ASSERT_TRUE(events->next_event("find_my_pc_started")) << phone.output();
  json state = b.get("/find-my-pc").json();
  EXPECT_EQ(state["ringing"], true);
  // Ringing and sound are separate answers: the search is on, though nothing is heard.
  EXPECT_EQ(state["sound"], false);
  EXPECT_EQ(state["sound_problem"].get<std::string>().rfind(
                "The PC's sound output cannot be reached: there is no sound server", 0),
            0u)
      << state.dump();
}

struct Missing {
  // Also becomes the test's name through the generator below, so it may hold letters, digits and
  // underscores and must differ from the other cases.
  const char* name;
  bool bus, pulse;
  const char* unavailable;  // the start of pc_unavailable
  // Whether the state still carries "pc": true when at least one of the bus and the sound server
  // is there.
  bool has_pc;
  const char *play, *volume;  // status and detail of POST /media/play and /media/volume
};

// Shows the case by name in GoogleTest's messages, which would otherwise dump the bytes of the
// struct.
void PrintTo(const Missing& m, std::ostream* os) { *os << m.name; }

class PcMediaMissingTest : public PcMediaTest, public testing::WithParamInterface<Missing> {};

TEST_P(PcMediaMissingTest, SaysWhatIsUnavailable) {
  const Missing& m = GetParam();
  // The fixture starts a bus daemon in every case; `bus` decides just whether the backend is told
  // its address.
  if (m.pulse) start_pulse();
  BackendProcess b(backend_env(m.bus, m.pulse), {}, Program::product);
  auto state = b.get("/media/state").json();
  ASSERT_TRUE(state.contains("pc_unavailable")) << state.dump();
  EXPECT_EQ(state["pc_unavailable"].get<std::string>().rfind(m.unavailable, 0), 0u)
      << state["pc_unavailable"];
  EXPECT_EQ(state.contains("pc"), m.has_pc) << state.dump();
  // Joins status and detail, as in "409 No media player is running on this PC.". Without a detail
  // the text is "200 " with a trailing space, which the comparison by prefix below lets pass.
  auto detail = [](const HttpResult& r) {
    auto j = json::parse(r.body, nullptr, false);
    return std::to_string(r.status) + " " +
           (j.contains("detail") ? j["detail"].get<std::string>() : "");
  };
  EXPECT_EQ(detail(b.post("/media/play")).rfind(m.play, 0), 0u) << detail(b.post("/media/play"));
  EXPECT_EQ(detail(b.post("/media/volume", {{"volume", 0.5}})).rfind(m.volume, 0), 0u)
      << detail(b.post("/media/volume", {{"volume", 0.5}}));
}

// The three ways to lack a part. With a bus and no sound server, play fails for want of a player,
// not of a bus, since this test starts none. With sound alone, the volume can still be set and
// answers 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcMediaMissingTest,
    testing::Values(
        Missing{"no_bus_no_sound_server", false, false,
                "Media on this PC is unavailable: there is no session bus", false,
                "409 The PC's media players cannot be reached: there is no session bus",
                "409 The PC's sound output cannot be reached: there is no sound server"},
        Missing{"bus_without_sound_server", true, false,
                "The PC's volume is unavailable: there is no sound server", true,
                "409 No media player is running on this PC.",
                "409 The PC's sound output cannot be reached: there is no sound server"},
        Missing{"sound_server_without_bus", false, true,
                "The PC's media players are unavailable: there is no session bus", true,
                "409 The PC's media players cannot be reached: there is no session bus", "200"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halcyra::test
