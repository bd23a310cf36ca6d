/*
 * Sends the host one request per connection over a Unix stream socket and turns its answer into
 * true or an error text. Opening a file and raising the window differ in the request text alone;
 * both go through ask, which blocks its caller until the host answers, closes or times out.
 */
#include "desktop/host_file_opener.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halcyra::desktop {

namespace {

// Starting an application can take the host a moment on a loaded desktop.
constexpr int kAnswerTimeoutSeconds = 10;

// Closes the descriptor on whichever return ask takes; a copy would close it twice, so copying is
// deleted.
class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A stream send may take part of the data, so it loops. MSG_NOSIGNAL turns a host that hung up
// into a failed send instead of a SIGPIPE that would end the process.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool HostFileOpener::open(const std::filesystem::path& file, std::string& error) const {
  return ask(file.string(), error);
}

// The host's request for it (src/core/file_open_request.h), which no path is.
bool HostFileOpener::present(std::string& error) const { return ask("present", error); }

bool HostFileOpener::ask(const std::string& what, std::string& error) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, so the zeroed address keeps a NUL after the copied path.
  if (socket.empty() || socket.size() >= sizeof address.sun_path) {
    error = "no usable file-opening socket";
    return false;
  }
  std::memcpy(address.sun_path, socket.data(), socket.size());
  Socket s;
  if (s.fd() < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Set before connecting; the limit holds for each blocking call, not for the whole exchange.
  timeval timeout{kAnswerTimeoutSeconds, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("cannot reach the host: ") + std::strerror(errno);
    return false;
  }
  // Shutting down the sending side marks the end of the request, which carries no length.
  if (!send_all(s.fd(), token + "\n" + what) || ::shutdown(s.fd(), SHUT_WR) != 0) {
    error = std::string("cannot send to the host: ") + std::strerror(errno);
    return false;
  }
  std::string answer;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "no answer from the host";
      return false;
    }
    // Checked before appending, so the answer stays within 4096 + 512 bytes.
    if (n == 0 || answer.size() > 4096) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer == "ok\n") return true;
  // Keeps the first line: "error: no such file\n" gives "no such file".
  if (auto end = answer.find('\n'); end != std::string::npos) answer.resize(end);
  error = answer.rfind("error: ", 0) == 0 ? answer.substr(7) : "unexpected answer from the host";
  return false;
}

}  // namespace halcyra::desktop
