// Hostile input from a local program without the token, or from a phone, against the real
// backend process: after each case the backend still answers the page, and its peak resident
// memory stays under 64 MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace halcyra::test {
namespace {

namespace bhttp = boost::beast::http;
using nlohmann::json;

constexpr long kPeakRssLimitKib = 64 * 1024;

// Under AddressSanitizer (the build CI tests) an idle backend is already past the limit: the
// instrumented code and the shadow memory take over 100 MiB by themselves. There the limit
// applies to what a case adds to the idle process; elsewhere to the whole process.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

// The running backend child of this test that listens on `port`.
pid_t backend_pid(std::uint16_t port) {
  const std::string mark = "HALCYRA_BACKEND_PORT=" + std::to_string(port);
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (auto* entry = ::readdir(proc.get())) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::string var;
    while (std::getline(environ, var, '\0'))
      if (var == mark) return pid;
  }
  return -1;
}

// A size line of /proc/<pid>/status in KiB: VmHWM is the most memory the process has held
// resident so far, VmRSS what it holds now.
long status_kib(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Starts a fresh peak measurement; false where the kernel does not allow it.
bool reset_peak_rss(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A plain socket, so a test can send what no HTTP client would. Every call gives up after a
// while instead of hanging the suite.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False once the peer stopped taking bytes (closed or reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the peer closes (or the timeout).
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One response on a kept-alive connection: status, or 0 when none came.
  unsigned read_response() {
    std::string in;
    char buf[8192];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = in.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) return status_of(in);
      }
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when the peer has closed this connection (without waiting for it).
  bool closed_by_peer() {
    char c;
    auto n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  static unsigned status_of(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend = new BackendProcess();
    pid = backend_pid(backend->port());
    pair_loopback_phone();
    idle_rss_kib = kSanitized ? status_kib(pid, "VmRSS") : 0;
  }
  static void TearDownTestSuite() {
    std::cout << "peak RSS per hostile case (VmHWM, KiB"
              << (peak_is_per_case ? "" : ", cumulative since start")
              << (kSanitized ? "; sanitized build, idle " + std::to_string(idle_rss_kib) : "")
              << "):\n"
              << measurements.str();
    measurements.str("");
    delete backend;
    backend = nullptr;
  }

  void SetUp() override {
    ASSERT_GT(pid, 0) << "backend process not found";
    peak_is_per_case = reset_peak_rss(pid);
  }

  // The page's view after a hostile case: the process lives, an authorised request answers,
  // and memory stayed bounded.
  static void expect_unharmed(const std::string& name) {
    EXPECT_TRUE(backend->alive()) << name << "\n" << backend->output();
    EXPECT_EQ(backend->get("/pairing/devices").status, 200u) << name;
    long peak = status_kib(pid, "VmHWM");
    measurements << "  " << name << ": " << peak << "\n";
    EXPECT_GT(peak, 0) << name;
    EXPECT_LT(peak - idle_rss_kib, kPeakRssLimitKib) << name << " (idle: " << idle_rss_kib << ")";
  }

  static std::string host() {
    return "Host: 127.0.0.1:" + std::to_string(backend->port()) + "\r\n";
  }

  static void pair_loopback_phone() {
    auto events = backend->websocket("/ui/events");
    ASSERT_TRUE(events->open);
    ASSERT_EQ(
        backend->post("/test/loopback/phones", {{"id", "phone1"}, {"device_name", "Pixel"}}).status,
        200u);
    ASSERT_EQ(backend->post("/test/loopback/phones/phone1/pair", json::object()).status, 200u);
    for (int i = 0; i < 5; ++i) {
      auto frame = events->read();
      ASSERT_TRUE(frame.has_value());
      auto j = json::parse(*frame, nullptr, false);
      if (j.is_object() && j["type"] == "pairing_request") {
        auto cid = j["payload"]["confirmation_id"].get<std::string>();
        ASSERT_EQ(backend->post("/pairing/approve", {{"confirmation_id", cid}}).status, 200u);
        return;
      }
    }
    FAIL() << "no pairing request";
  }

  static BackendProcess* backend;
  static pid_t pid;
  static bool peak_is_per_case;
  static long idle_rss_kib;
  static std::ostringstream measurements;
};
BackendProcess* HostileInput::backend = nullptr;
pid_t HostileInput::pid = -1;
bool HostileInput::peak_is_per_case = false;
long HostileInput::idle_rss_kib = 0;
std::ostringstream HostileInput::measurements;

// ---- Requests no client of ours sends: each is answered (or cut off) and costs nothing.

struct RawCase {
  const char* name;
  std::string head;    // after the request line and Host
  std::string piece;   // then this, over and over...
  std::size_t repeat;  // ...this many bytes of it
  std::string tail;
  unsigned status;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawRequests : public HostileInput, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRequests, AreRefusedWithoutHarm) {
  const auto& c = GetParam();
  RawConnection conn(backend->port());
  ASSERT_TRUE(conn.connected());
  std::string head = c.head;
  if (auto at = head.find("{host}"); at != std::string::npos) head.replace(at, 6, host());
  conn.send(head);
  // A refusal may come while we are still sending; the rest then goes nowhere.
  std::string piece = c.piece;
  for (std::size_t sent = 0; sent < c.repeat; sent += piece.size())
    if (!conn.send(piece)) break;
  conn.send(c.tail);
  std::string answer = conn.read_all();
  EXPECT_EQ(RawConnection::status_of(answer), c.status) << c.name << ": " << answer.substr(0, 200);
  EXPECT_NE(answer.find("\"detail\""), std::string::npos) << c.name;
  expect_unharmed(c.name);
}

const std::string kChunkedPost =
    "POST /pairing/approve HTTP/1.1\r\n{host}" + kAuth + "Transfer-Encoding: chunked\r\n\r\n";
constexpr std::size_t k96MiB = 96u * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Table, RawRequests,
    ::testing::Values(
        // One trailer field past what a header field can hold made the HTTP library throw.
        RawCase{"trailer_field_over_64k", kChunkedPost + "0\r\nX-T: ", "a", 65600, "\r\n\r\n", 411},
        // Trailer fields and chunk extensions were outside every limit.
        RawCase{"trailer_fields_96mib", kChunkedPost + "0\r\n",
                "X-T: " + std::string(4096, 'a') + "\r\n", k96MiB, "\r\n", 411},
        RawCase{"chunk_extension_96mib", kChunkedPost + "1;x=", std::string(4096, 'a'), k96MiB,
                "\r\n{\r\n0\r\n\r\n", 411},
        RawCase{"chunked_body", kChunkedPost, "", 0, "2\r\n{}\r\n0\r\n\r\n", 411},
        RawCase{
            "other_transfer_coding",
            "POST /pairing/approve HTTP/1.1\r\n{host}" + kAuth + "Transfer-Encoding: gzip\r\n\r\n",
            "", 0, "{}", 411},
        // Two Host fields, whichever comes first.
        RawCase{
            "second_host_foreign",
            "GET /pairing/devices HTTP/1.1\r\n{host}Host: attacker.example\r\n" + kAuth + "\r\n",
            "", 0, "", 400},
        RawCase{
            "first_host_foreign",
            "GET /pairing/devices HTTP/1.1\r\nHost: attacker.example\r\n{host}" + kAuth + "\r\n",
            "", 0, "", 400},
        RawCase{"same_host_twice", "GET /pairing/devices HTTP/1.1\r\n{host}{host}" + kAuth + "\r\n",
                "", 0, "", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- JSON nested deeper than anything the page sends.

// Deep enough that a recursive copy overflows an 8 MiB stack, well inside the body limit.
constexpr std::size_t kDeep = 100000;

std::string nested(std::size_t depth) {
  return "{\"volume\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
}

class DeepJson : public HostileInput, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeepJson, IsRefusedAtParse) {
  auto res = backend->request(bhttp::verb::post, GetParam(), nested(kDeep));
  EXPECT_EQ(res.status, 400u) << res.body;
  auto j = res.json();
  ASSERT_TRUE(j.is_object() && j["detail"].is_string()) << res.body;
  EXPECT_NE(j["detail"].get<std::string>().find("JSON"), std::string::npos) << res.body;
  expect_unharmed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Routes, DeepJson,
                         ::testing::Values("/media/volume", "/media/mute",
                                           "/media/devices/phone1/volume",
                                           "/media/devices/phone1/mute", "/pairing/approve"));

TEST_F(HostileInput, DeepJsonOnTheScreenControlSocket) {
  auto control = backend->websocket("/screen/control");
  ASSERT_TRUE(control->open);
  control->ws.text(true);
  control->ws.write(boost::asio::buffer(R"({"type":"remote_touch","payload":{"x":)" +
                                        std::string(kDeep, '[') + "0" + std::string(kDeep, ']') +
                                        "}}"));
  // The socket has no answer; the frame is handled before a later request on the same loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_unharmed("screen_control_deep_json");
  boost::beast::error_code ec;
  control->ws.write(boost::asio::buffer(std::string(R"({"type":"remote_key"})")), ec);
  EXPECT_FALSE(ec) << "the control socket closed: " << ec.message();
}

// ---- Clients that connect and never finish a request.

TEST_F(HostileInput, TricklingClientsLeaveThePageASlot) {
  // The page's kept-alive connection, from before the flood.
  RawConnection page(backend->port());
  ASSERT_TRUE(page.connected());
  const std::string get = "GET /pairing/devices HTTP/1.1\r\n" + host() + kAuth + "\r\n";
  ASSERT_TRUE(page.send(get));
  ASSERT_EQ(page.read_response(), 200u);

  // More trickling clients than there are slots, each one byte into its request; those the
  // backend closes come back, as an attacker's would.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 700; ++i) {
    flood.push_back(std::make_unique<RawConnection>(backend->port()));
    flood.back()->send("G");
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& c : flood) {
      if (!c->closed_by_peer()) continue;
      c = std::make_unique<RawConnection>(backend->port());
      c->send("G");
    }
    // A new connection from the page is served, and so is the old one.
    EXPECT_EQ(backend->get("/pairing/devices").status, 200u) << "round " << round;
    ASSERT_TRUE(page.send(get));
    EXPECT_EQ(page.read_response(), 200u) << "round " << round;
  }
  flood.clear();
  expect_unharmed("trickling_clients_700");
}

// ---- A paired phone whose notifications run to megabytes: what is kept, and what the page is
// sent, is what a notification shows, cut between characters.

TEST_F(HostileInput, NotificationsOfMegabytesAreCutToWhatTheyShow) {
  auto events = backend->websocket("/ui/events");
  ASSERT_TRUE(events->open);
  PhoneProcess phone({"--name", "Chatty"});
  ASSERT_TRUE(pair_phone(*backend, *events, phone));
  // Characters of 2 and 3 bytes after one of 1: a cut by bytes would split one.
  const json sent = {{"title", "t\u00E9"}, {"text", "x\u00E9\u20AC"}};
  const std::size_t kBytes = 3u << 20;
  for (int i = 0; i < 3; ++i) {
    json body = sent;
    body["id"] = "big" + std::to_string(i);
    phone.run("notify-grown " + std::to_string(kBytes) + " " + body.dump());
  }
  auto from_phone = [&](const json& list) {
    json mine = json::array();
    for (const auto& n : list)
      if (n.is_object() && n["device_id"] == phone.id()) mine.push_back(n);
    return mine;
  };
  HttpResult answer;
  for (int tries = 0; tries < 900; ++tries) {
    answer = backend->get("/notifications");
    if (from_phone(answer.json()).size() == 3u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const json mine = from_phone(answer.json());  // discarded, hence empty, if not valid UTF-8
  ASSERT_EQ(mine.size(), 3u) << phone.output() << backend->output().substr(0, 4000);
  EXPECT_LT(answer.body.size(), 64u * 1024) << "the page's list of notifications";
  const std::string ellipsis = "\u2026";
  for (const auto& n : mine) {
    for (const char* field : {"title", "text"}) {
      SCOPED_TRACE(field);
      const std::string shown = n[field];
      ASSERT_GT(shown.size(), ellipsis.size());
      ASSERT_TRUE(shown.ends_with(ellipsis));
      // A whole number of the phone's pieces, then whole characters of the next one.
      const std::string kept = shown.substr(0, shown.size() - ellipsis.size());
      const std::string piece = sent[field];
      std::string grown;
      while (grown.size() < kept.size()) grown += piece;
      EXPECT_EQ(grown.substr(0, kept.size()), kept);
    }
  }
  phone.stop();
  // No peak memory bound here: the packets themselves are megabytes, and under AddressSanitizer
  // their freed buffers stay in its quarantine. What is kept is bounded by the checks above.
  EXPECT_TRUE(backend->alive()) << backend->output();
  EXPECT_EQ(backend->get("/pairing/devices").status, 200u);
}

// ---- Links a phone hands over: only web links with a host reach the page.

struct LinkCase {
  const char* name;
  std::string url;
  bool offered;
  const char* logged_scheme;  // for dropped links
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// "https://example.org/<query>aaa..." of exactly `length` bytes.
std::string link_of_length(std::size_t length, const std::string& query) {
  std::string url = "https://example.org/" + query;
  return url + std::string(length - url.size(), 'a');
}

class HandedOverLinks : public HostileInput, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(HandedOverLinks, OnlyWebLinksAreOffered) {
  const auto& c = GetParam();
  const std::string logged = std::string("(scheme: ") + c.logged_scheme + ")";
  auto count_logged = [&] {
    std::string out = backend->output();
    std::size_t n = 0;
    for (auto at = out.find(logged); at != std::string::npos; at = out.find(logged, at + 1)) ++n;
    return n;
  };
  std::size_t logged_before = count_logged();
  // A known link first, so a dropped one is seen not to replace it.
  ASSERT_EQ(backend
                ->post("/test/loopback/phones/phone1/packet",
                       {{"type", "kdeconnect.share.request"},
                        {"body", {{"url", "https://example.org/before"}}}})
                .status,
            200u);
  ASSERT_EQ(backend
                ->post("/test/loopback/phones/phone1/packet",
                       {{"type", "kdeconnect.share.request"}, {"body", {{"url", c.url}}}})
                .status,
            200u);
  auto pending = backend->get("/handoff/pending").json();
  EXPECT_EQ(pending["url"], c.offered ? c.url : "https://example.org/before") << c.name;
  if (!c.offered) {
    EXPECT_EQ(count_logged(), logged_before + 1) << c.name << "\n" << backend->output();
    // The rest of a link may hold secrets: it never reaches the log.
    EXPECT_EQ(backend->output().find("secret"), std::string::npos) << c.name;
  }
  expect_unharmed(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandedOverLinks,
    ::testing::Values(LinkCase{"https", "https://example.org/a?b=c#d", true, ""},
                      LinkCase{"http_upper_case_with_port", "HTTP://Example.org:8080/x", true, ""},
                      LinkCase{"http_with_user", "http://user@example.org/", true, ""},
                      LinkCase{"https_ipv6", "https://[::1]:8443/", true, ""},
                      LinkCase{"javascript", "javascript:alert('secret')", false, "javascript"},
                      LinkCase{"file", "file:///home/user/secret.txt", false, "file"},
                      LinkCase{"data", "data:text/html,<script>secret()</script>", false, "data"},
                      LinkCase{"smb", "smb://server/secret-share", false, "smb"},
                      LinkCase{"http_without_slashes", "http:secret.example", false, "http"},
                      LinkCase{"https_without_host", "https:///secret/path", false, "https"},
                      LinkCase{"https_user_without_host", "https://secret@:443/", false, "https"},
                      LinkCase{"control_character", "https://example.org/\nsecret", false, "https"},
                      LinkCase{"no_scheme", "secret.example/path", false, "none"},
                      // Cut to the limit, a link is another link: it is refused whole.
                      LinkCase{"longer_than_the_limit", link_of_length(8193, "?secret="), false,
                               "https"},
                      LinkCase{"at_the_limit", link_of_length(8192, "?q="), true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halcyra::test
