// Runs the real halcyra-backend as a child process on an ephemeral loopback port with
// private data, config and home directories, and talks to it over real sockets. A phone
// over the real link comes from phone_process.h.
#pragma once

#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "child_process.h"
#include "phone_process.h"

namespace halcyra::test {

inline const std::string kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kPageOrigin = "halcyra://localhost";

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json json() const;
  std::string header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class WsClient;

// Which program runs: the product alone, or the product with the in-process test phone and
// its /test/loopback routes (a test-only build).
enum class Program { product, loopback_phone };
// Where that program is (the path CTest names in the environment, or the one built).
std::string backend_program(Program program);

class BackendProcess {
 public:
  // Starts with fresh directories unless `reuse_data_of` (an earlier data_home()) is given.
  explicit BackendProcess(std::map<std::string, std::string> env = {},
                          const std::filesystem::path& reuse_data_of = {},
                          Program program = Program::loopback_phone);
  explicit BackendProcess(Program program) : BackendProcess({}, {}, program) {}
  ~BackendProcess();

  // Starts (again) and waits for the listening line; false on timeout/exit.
  bool start();
  // SIGTERM and wait; returns the exit status. Fails the test if it leaves a process.
  int stop();
  bool alive();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }  // the backend itself (-1 when not running)
  std::uint16_t discovery_port() const { return discovery_port_; }
  const std::filesystem::path& data_home() const { return data_home_; }
  const std::filesystem::path& config_home() const { return config_home_; }
  std::string output() const;  // stdout + stderr so far

  // Sends the token unless the caller gives its own Authorization (or
  // `with_token` is false). Host defaults to 127.0.0.1:port.
  HttpResult request(boost::beast::http::verb method, const std::string& target,
                     const std::string& body = {}, Headers headers = {}, bool with_token = true);
  HttpResult get(const std::string& target) {
    return request(boost::beast::http::verb::get, target);
  }
  HttpResult post(const std::string& target, const nlohmann::json& body = nlohmann::json::object());
  HttpResult del(const std::string& target) {
    return request(boost::beast::http::verb::delete_, target);
  }

  // WebSocket handshake; on refusal the returned client is not open and
  // `status` holds the HTTP status of the refusal.
  std::unique_ptr<WsClient> websocket(const std::string& path,
                                      std::optional<std::string> protocol = kToken,
                                      std::optional<std::string> origin = kPageOrigin,
                                      Headers extra = {});

 private:
  std::map<std::string, std::string> env_;
  Program program_;
  std::filesystem::path root_, data_home_, config_home_, log_;
  std::uint16_t port_ = 0, discovery_port_ = 0;
  pid_t pid_ = -1;
};

class WsClient {
 public:
  bool open = false;
  unsigned status = 0;   // refusal status
  std::string protocol;  // selected subprotocol
  // Next text frame within `timeout`, or nullopt.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The payload of the next event of `type` (other events are skipped), or nullopt.
  std::optional<nlohmann::json> next_event(
      const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
};

// Connects `phone` to `backend`'s link and pairs it through the page's flow: the request
// arrives on `events` (an open /ui/events client) and is approved. False (with a test
// failure saying why) when any step does not happen.
bool pair_phone(BackendProcess& backend, WsClient& events, PhoneProcess& phone);

// Runs the product directly (no wait for a listening line) with private directories:
// exit status and output, for start-up refusals.
struct RunResult {
  int exit_code;
  std::string err;
};
RunResult run_to_exit(const std::map<std::string, std::string>& env,
                      std::chrono::seconds timeout = std::chrono::seconds(10));

// Ports nothing listens on at the moment of asking.
std::uint16_t free_port();
std::uint16_t free_udp_port();

}  // namespace halcyra::test
