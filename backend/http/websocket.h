// WebSocket endpoints of the page-facing service.
//
// The server owns each socket: one session per connection, one write queue,
// never two writes in flight. Endpoints see a WsConnection they may keep (as a
// shared_ptr or weak_ptr) and send on from the service's io_context thread;
// sending from another thread is also safe (it is posted to the socket's
// executor). Sends after the socket closed are dropped silently.
//
// All endpoint callbacks run on the io_context thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace halcyra::http {

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  // Queues a buffer shared with other sockets (one video message for every viewer): the
  // queue holds a reference, nothing is copied.
  virtual void send_shared(std::shared_ptr<const std::string> data, bool text) = 0;
  // Closes with a normal close frame; on_close follows.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Bytes queued and not yet written; lets producers (video) drop frames.
  virtual std::size_t queued_bytes() const = 0;
  // Unique per connection during the process' life.
  virtual std::uint64_t id() const = 0;
};

class WsEndpoint {
 public:
  virtual ~WsEndpoint() = default;
  virtual void on_open(const std::shared_ptr<WsConnection>& /*conn*/) {}
  virtual void on_message(const std::shared_ptr<WsConnection>& /*conn*/,
                          const std::string& /*data*/, bool /*is_text*/) {}
  virtual void on_close(const std::shared_ptr<WsConnection>& /*conn*/) {}
};

}  // namespace halcyra::http
