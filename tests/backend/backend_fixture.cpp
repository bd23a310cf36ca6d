/*
 * Runs the backend as a real child process for the tests and talks to it over loopback HTTP and
 * WebSocket. Construction makes a temporary directory tree, and start() picks free ports, builds a
 * small environment, spawns the program and polls its log until the listening line appears.
 * Requests each open their own connection, while a WebSocket client keeps its stream for later
 * reads. The process id is shared state: it is positive while a child is still to be reaped and -1
 * afterwards. A separate helper runs the program once to its end, for the cases where it is
 * expected to exit by itself.
 */
#include "backend_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace halcyra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A body that is not JSON gives a discarded value instead of a parse exception.
nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

// Names must be given in lower case, as request() stores them. A missing header and an empty one
// both give an empty string.
std::string HttpResult::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, which leaves the port for the
  // backend to bind.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

namespace {

fs::path make_temp_root() {
  // mkdtemp replaces the six X characters in place, hence the mutable string.
  std::string tmpl = (fs::temp_directory_path() / "halcyra-backend-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Passes on just these variables, so settings in the developer's own shell, such as XDG
// directories, do not reach the backend.
std::map<std::string, std::string> base_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

pid_t spawn(const std::map<std::string, std::string>& env, const fs::path& log,
            std::string program = HALCYRA_BACKEND_BIN) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  // Pointers are taken only after strings is complete, since growing that vector could move its
  // elements and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the log is opened as descriptor 1, so that standard error lands in the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

BackendProcess::BackendProcess(std::map<std::string, std::string> env,
                               const fs::path& reuse_data_of, std::string program)
    : env_(std::move(env)), program_(std::move(program)) {
  root_ = make_temp_root();
  own_root_ = true;
  // A reused data directory lies outside the fresh root, so the destructor leaves it in place for
  // whoever owns it.
  data_home_ = reuse_data_of.empty() ? root_ / "data" : reuse_data_of;
  fs::create_directories(data_home_);
  fs::create_directories(root_ / "config");
  fs::create_directories(root_ / "downloads");
  log_ = root_ / "output.log";
  if (!start()) throw std::runtime_error("halcyra-backend did not start:\n" + output());
}

BackendProcess::~BackendProcess() {
  // The process has to be gone before its directories are removed, or it could still be writing
  // there.
  stop();
  if (own_root_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Also serves as a restart: it ends a running process and takes new ports but keeps the data
// directory, so stored state carries over.
bool BackendProcess::start() {
  stop();
  port_ = free_port();
  auto env = base_env();
  env["HALCYRA_UI_TOKEN"] = kToken;
  env["HALCYRA_BACKEND_PORT"] = std::to_string(port_);
  env["HALCYRA_NO_BROADCAST"] = "1";
  env["HALCYRA_LINK_PORT"] = std::to_string(free_port());
  env["HALCYRA_DISCOVERY_PORT"] = std::to_string(free_port());
  env["XDG_DATA_HOME"] = data_home_.string();
  env["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env["XDG_DOWNLOAD_DIR"] = (root_ / "downloads").string();
  // Applied last, so a test's own settings win over the defaults above.
  for (const auto& [k, v] : env_) env[k] = v;
  // The child appends to the log. An old listening line from before a restart would otherwise pass
  // for readiness.
  std::ofstream(log_, std::ios::trunc).close();
  pid_ = spawn(env, log_, program_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log_).find("halcyra-backend listening on") != std::string::npos) return true;
    // An early exit fails at once instead of after the full 20 seconds.
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reaps the child if it has ended and clears the id, so a later stop() cannot signal an unrelated
// process that got the same number. The exit status is dropped; stop() then answers -1.
bool BackendProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int BackendProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 500 rounds of 10 ms give the process about 5 seconds to end before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A death by signal is reported the way shells do it: SIGTERM, number 15, gives 143, while a
      // normal exit gives its own code.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return 128 + SIGKILL;
}

std::string BackendProcess::output() const { return read_file(log_); }

HttpResult BackendProcess::request(bhttp::verb method, const std::string& target,
                                   const std::string& body, Headers headers, bool with_token) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> req{method, target, 11};
  // A Host or Authorization header from the caller replaces the default, which is how tests send a
  // wrong one.
  bool has_host = false, has_auth = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "host")) has_host = true;
    if (beast::iequals(k, "authorization")) has_auth = true;
    req.set(k, v);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  if (with_token && !has_auth) req.set(bhttp::field::authorization, "Bearer " + kToken);
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment.
  req.prepare_payload();
  req.keep_alive(false);
  beast::error_code ec;
  bhttp::write(stream, req, ec);
  // A refusal may come before the whole body was taken; read the answer anyway.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buffer, parser, ec);
  HttpResult out;
  // An error after the header, such as a body cut short, still yields the status and whatever body
  // arrived.
  if (ec && !parser.is_header_done()) return out;  // status 0: no answer
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header name repeats, the last value is kept.
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

HttpResult BackendProcess::post(const std::string& target, const nlohmann::json& body) {
  return request(bhttp::verb::post, target, body.dump());
}

std::unique_ptr<WsClient> BackendProcess::websocket(const std::string& path,
                                                    std::optional<std::string> protocol,
                                                    std::optional<std::string> origin,
                                                    Headers extra) {
  auto client = std::make_unique<WsClient>();
  auto& lowest = beast::get_lowest_layer(client->ws);
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  // The expiry would otherwise still be pending when WsClient::read starts asynchronous reads on
  // this stream.
  lowest.expires_never();
  client->ws.set_option(ws::stream_base::decorator([=](ws::request_type& req) {
    if (protocol) req.set(bhttp::field::sec_websocket_protocol, *protocol);
    if (origin) req.set(bhttp::field::origin, *origin);
    for (const auto& [k, v] : extra) req.set(k, v);
  }));
  ws::response_type res;
  beast::error_code ec;
  std::string host = "127.0.0.1:" + std::to_string(port_);
  for (const auto& [k, v] : extra) {
    if (beast::iequals(k, "host")) host = v;
  }
  client->ws.handshake(res, host, path, ec);
  if (ec == ws::error::upgrade_declined) {
    // The client does not keep a declined answer; ask again by hand for its status.
    Headers h{{"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (protocol) h.emplace_back("Sec-WebSocket-Protocol", *protocol);
    if (origin) h.emplace_back("Origin", *origin);
    for (const auto& e : extra) h.push_back(e);
    // This is the status of the second, plain request, sent with the same protocol, origin and
    // extra headers.
    client->status = request(bhttp::verb::get, path, {}, h, false).status;
    return client;
  }
  client->status = res.result_int();
  client->protocol = std::string(res[bhttp::field::sec_websocket_protocol]);
  client->open = !ec;
  return client;
}

// Runs the client's io_context on the calling thread until a message comes or the time is up. Both
// a timeout and a read error mark the client closed and answer nullopt.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  std::optional<beast::error_code> result;
  ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  // An io_context that ran out of work stays stopped, so without a restart a second read would
  // return at once.
  io.restart();
  io.run_for(timeout);
  if (!result) {
    // The pending handler refers to result and buffer on this stack, so it is cancelled and given
    // time to run before they go.
    beast::get_lowest_layer(ws).cancel();
    io.restart();
    io.run_for(std::chrono::seconds(1));
    open = false;
    return std::nullopt;
  }
  if (*result) {
    open = false;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

RunResult run_to_exit(const std::map<std::string, std::string>& env_in,
                      std::chrono::seconds timeout) {
  auto root = make_temp_root();
  auto env = base_env();
  env["XDG_DATA_HOME"] = (root / "data").string();
  for (const auto& [k, v] : env_in) env[k] = v;
  auto log = root / "output.log";
  pid_t pid = spawn(env, log);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The code is -1 both after a timeout and after a death by signal. The log is read here because
  // the next step deletes it.
  RunResult r{exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
  std::error_code ec;
  fs::remove_all(root, ec);
  return r;
}

}  // namespace halcyra::test
