/*
 * Starts a backend with its own directories and ports, sends it HTTP and WebSocket traffic, and
 * removes it again. A BackendProcess owns one child and one temporary root; start() builds the
 * environment, spawns the child with its output going to a log, and polls that log for the ready
 * line. Requests each open a new connection to the port start() chose last, while websocket()
 * hands out a WsClient whose own io_context runs only inside its reads. pair_phone() ties these
 * together: HTTP for the payload and the approval, the event socket for the request, the phone for
 * connecting and pairing.
 */
#include "backend_fixture.h"

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace halcyra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Parses without exceptions: a body that is not JSON gives a discarded value, for which
// is_object() is false, so callers can test the type directly.
nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

// The match is exact and request() stores names in lower case, so ask for "content-type"; a
// missing header and an empty one look the same.
std::string HttpResult::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Binding to port 0 lets the kernel pick a free port, which is released on return. Nothing
// reserves it after that, which is why start() tries again when the backend finds it taken.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

std::string backend_program(Program program) {
  return program == Program::product
             ? program_path("HALCYRA_BACKEND_BIN", HALCYRA_DEFAULT_BACKEND_BIN)
             : program_path("HALCYRA_BACKEND_LOOPBACK_BIN", HALCYRA_DEFAULT_BACKEND_LOOPBACK_BIN);
}

namespace {

const char kReadyLine[] = "halcyra-backend listening on";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Private directories under `root`: home, config, downloads and a runtime directory (data is
// the caller's). Without a runtime directory of its own, the sound server's client library makes
// a new one in /tmp for every fresh home and never removes it.
Environment private_dirs(const fs::path& root) {
  for (const char* dir : {"home", "config", "downloads", "runtime"}) {
    fs::create_directories(root / dir);
  }
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  return {{"HOME", (root / "home").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", (root / "runtime").string()},
          {"XDG_DOWNLOAD_DIR", (root / "downloads").string()}};
}

}  // namespace

BackendProcess::BackendProcess(std::map<std::string, std::string> env,
                               const fs::path& reuse_data_of, Program program)
    : env_(std::move(env)), program_(program) {
  root_ = make_temp_dir("halcyra-backend-test-");
  // A reused data directory lies outside root_, so this object's destructor leaves it alone. The
  // BackendProcess that made it removes it with its own root, and so has to live longer than this
  // one.
  data_home_ = reuse_data_of.empty() ? root_ / "data" : reuse_data_of;
  config_home_ = root_ / "config";
  fs::create_directories(data_home_);
  log_ = root_ / "output.log";
  // Chosen once here rather than in start(), so it stays the same across restarts while port_ may
  // change.
  discovery_port_ = free_udp_port();
  if (!start()) {
    // The destructor does not run when a constructor throws, so the child and the directory are
    // cleared here, with the log read before it is deleted.
    std::string out = output();
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw std::runtime_error("halcyra-backend did not start:\n" + out);
  }
}

BackendProcess::~BackendProcess() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool BackendProcess::start() {
  stop();
  // An ephemeral port may be taken between choosing and binding it: choose again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    auto env = inherited_environment();
    for (auto& [k, v] : private_dirs(root_)) env[k] = v;
    env["XDG_DATA_HOME"] = data_home_.string();
    env["HALCYRA_UI_TOKEN"] = kToken;
    env["HALCYRA_BACKEND_PORT"] = std::to_string(port_);
    env["HALCYRA_NO_BROADCAST"] = "1";
    // The link's port is in /pairing/qr-payload.
    env["HALCYRA_LINK_PORT"] = std::to_string(free_port());
    env["HALCYRA_DISCOVERY_PORT"] = std::to_string(discovery_port_);
    for (const auto& [k, v] : env_) env[k] = v;
    // spawn_child appends to the log, so a ready line from an earlier run would otherwise be taken
    // for this one's.
    std::ofstream(log_, std::ios::trunc).close();
    pid_ = spawn_child({backend_program(program_)}, env, {.output = log_}).pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(log_).find(kReadyLine) != std::string::npos) return true;
      if (!alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only a child that exited and complained of a port in use gets another attempt. One still
    // running after 30 seconds counts as failed and is left running, to be ended by the next
    // stop().
    if (alive() || output().find("already in use") == std::string::npos) return false;
  }
  return false;
}

// Has a side effect: waitpid with WNOHANG reaps a child that has exited, and pid_ becomes -1 so
// that a later stop() cannot signal a process that was given the same number. The exit status is
// dropped, and stop() then returns -1.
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
  int status = stop_child(pid_, "halcyra-backend");
  pid_ = -1;
  return status;
}

std::string BackendProcess::output() const { return read_file(log_); }

HttpResult BackendProcess::request(bhttp::verb method, const std::string& target,
                                   const std::string& body, Headers headers, bool with_token) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> req{method, target, 11};
  bool has_host = false, has_auth = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "host")) has_host = true;
    if (beast::iequals(k, "authorization")) has_auth = true;
    req.set(k, v);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  if (with_token && !has_auth) req.set(bhttp::field::authorization, "Bearer " + kToken);
  // Set after the caller's headers, so with a non-empty body it replaces a Content-Type given
  // there.
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  req.keep_alive(false);
  beast::error_code ec;
  bhttp::write(stream, req, ec);
  // A refusal may come before the whole body was taken; read the answer anyway.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises Beast's default limit for a response body, so that answers of up to 67,108,864 bytes
  // are read whole.
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buffer, parser, ec);
  HttpResult out;
  if (ec && !parser.is_header_done()) return out;  // status 0: no answer
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  // The deadline set for connecting would otherwise stay armed and end a later async read on this
  // stream.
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
    // The token is withheld so that this second try carries the same credentials as the declined
    // handshake.
    client->status = request(bhttp::verb::get, path, {}, h, false).status;
    return client;
  }
  client->status = res.result_int();
  client->protocol = std::string(res[bhttp::field::sec_websocket_protocol]);
  client->open = !ec;
  return client;
}

// Runs the client's own io_context until the read completes or time is up; restart() is needed
// because a context that ran out of work stays stopped.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  std::optional<beast::error_code> result;
  ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run_for(timeout);
  if (!result) {
    // The pending handler refers to the local buffer and result, so it is cancelled and given time
    // to run before they go out of scope. A cancelled read leaves the stream unusable, hence open
    // becomes false.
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

std::optional<nlohmann::json> WsClient::next_event(const std::string& type,
                                                   std::chrono::milliseconds timeout) {
  // One deadline covers all frames: with 10 s allowed, an unrelated event after 4 s leaves 6 s for
  // the next read. A frame that is not JSON is skipped like any other event.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto frame = read(left);
    if (!frame) break;
    auto event = nlohmann::json::parse(*frame, nullptr, false);
    if (event.is_object() && event.value("type", "") == type) return event["payload"];
  }
  return std::nullopt;
}

bool pair_phone(BackendProcess& backend, WsClient& events, PhoneProcess& phone) {
  auto payload = backend.get("/pairing/qr-payload").json();
  if (!payload.is_object() || !payload["tcp_port"].is_number()) {
    ADD_FAILURE() << "no pairing payload: " << payload.dump();
    return false;
  }
  phone.run("connect 127.0.0.1 " + std::to_string(payload["tcp_port"].get<int>()));
  if (!phone.expect("^event connected ")) {
    ADD_FAILURE() << "the phone did not connect:\n" << phone.output();
    return false;
  }
  phone.run("pair");
  auto request = events.next_event("pairing_request");
  if (!request) {
    ADD_FAILURE() << "no pairing request reached the page:\n" << backend.output();
    return false;
  }
  auto approved =
      backend.post("/pairing/approve", {{"confirmation_id", (*request)["confirmation_id"]}});
  if (approved.status != 200u) {
    ADD_FAILURE() << "approve answered " << approved.status << ": " << approved.body;
    return false;
  }
  if (!phone.expect("^event paired ")) {
    ADD_FAILURE() << "the phone was not told it is paired:\n" << phone.output();
    return false;
  }
  return true;
}

RunResult run_to_exit(const std::map<std::string, std::string>& env_in,
                      std::chrono::seconds timeout) {
  auto root = make_temp_dir("halcyra-backend-test-");
  auto env = inherited_environment();
  for (auto& [k, v] : private_dirs(root)) env[k] = v;
  env["XDG_DATA_HOME"] = (root / "data").string();
  for (const auto& [k, v] : env_in) env[k] = v;
  auto log = root / "output.log";
  pid_t pid = spawn_child({backend_program(Program::product)}, env, {.output = log}).pid;
  int status = wait_for_exit(pid, timeout);
  bool exited = status >= 0;
  // No SIGTERM and no grace: a program that outstayed the timeout is killed at once, and -1 is
  // reported instead of its status.
  if (!exited) status = stop_child(pid, "halcyra-backend", false, std::chrono::seconds(0));
  RunResult r{exited ? status : -1, read_file(log)};
  std::error_code ec;
  fs::remove_all(root, ec);
  return r;
}

}  // namespace halcyra::test
