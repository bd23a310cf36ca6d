// Runs the real halcyra-backend as a child process on an ephemeral loopback
// port with its own XDG data directory, and talks to it over real sockets.
// HALCYRA_BACKEND_BIN is the build with the loopback phone's test routes.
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

class BackendProcess {
 public:
  // Starts `program` with a fresh data directory unless `reuse_data_of` is given.
  explicit BackendProcess(std::map<std::string, std::string> env = {},
                          const std::filesystem::path& reuse_data_of = {},
                          std::string program = HALCYRA_BACKEND_BIN);
  ~BackendProcess();

  // Starts (again) and waits for the listening line; false on timeout/exit.
  bool start();
  // SIGTERM and wait; returns the exit status.
  int stop();
  bool alive();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_home() const { return data_home_; }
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
  std::string program_;
  std::filesystem::path root_, data_home_, log_;
  bool own_root_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class WsClient {
 public:
  bool open = false;
  unsigned status = 0;   // refusal status
  std::string protocol;  // selected subprotocol
  // Next text frame within `timeout`, or nullopt.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
};

// Runs the program directly (no wait for a listening line): exit status and
// stderr, for start-up refusals.
struct RunResult {
  int exit_code;
  std::string err;
};
RunResult run_to_exit(const std::map<std::string, std::string>& env,
                      std::chrono::seconds timeout = std::chrono::seconds(10));

std::uint16_t free_port();

}  // namespace halcyra::test
