#pragma once
// Sending a payload: we listen on the first free port of the payload range and tell the phone
// the port in the packet (payloadTransferInfo); the phone connects and is the TLS client, and
// only the device's pinned certificate is let in. The bytes follow, then we close.
//
// Anyone on the network may connect to the port, so nobody holds it: connections are taken in
// parallel (a few at a time, the oldest dropped for a newer one), each gets `handshake_timeout`
// for its TLS handshake, and whoever fails it or the pin is dropped while the offer goes on
// waiting. The phone has `connect_window` to connect; past it the offer fails with a reason
// that tells of the connections refused meanwhile. A phone that stops reading for
// `stall_timeout` fails it too. cancel() closes the listener and the connections. Lives on one
// io_context thread; every member must be called there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_fwd.h"
#include "payload.h"
#include "tls_pipe.h"

namespace halcyra::link {

inline constexpr int kFirstPayloadPort = 1739;
inline constexpr int kLastPayloadPort = 1764;

struct PayloadOfferOptions {
  int first_port = kFirstPayloadPort;
  int last_port = kLastPayloadPort;  // 0 with first_port 0: any port
  std::chrono::milliseconds connect_window{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // A phone's handshake takes well under a second even on a slow network.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
};

class PayloadOffer : public std::enable_shared_from_this<PayloadOffer> {
 public:
  // Reads the next bytes into `buffer` (at most `size`): 0 at the end, nothing on a read error.
  using Source = std::function<std::optional<std::size_t>(char* buffer, std::size_t size)>;

  // Listens for the phone whose pinned certificate is `pinned`. Null, with `error` set, when no
  // port of the range is free.
  static std::shared_ptr<PayloadOffer> listen(asio::io_context& io,
                                              std::shared_ptr<asio::ssl::context> tls, X509* pinned,
                                              const PayloadOfferOptions& options,
                                              std::string& error);

  // The port to announce.
  int port() const { return port_; }

  // Waits for the phone, then sends `size` bytes from `source` (nothing: until the source
  // ends). `done` is called once.
  void start(Source source, std::optional<std::uint64_t> size, PayloadProgress progress,
             PayloadDone done);
  void cancel();

  PayloadOffer(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, X509Ptr pinned,
               tcp::acceptor acceptor, const PayloadOfferOptions& options);

 private:
  struct Knock;  // a connection still in its handshake
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> try_peer(std::shared_ptr<Knock> knock);
  asio::awaitable<void> send(std::shared_ptr<TlsPipe> stream);
  void window_ended();
  void close_all();
  void finish(PayloadResult::Status status, std::string error = {});

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  X509Ptr pinned_;
  tcp::acceptor acceptor_;
  PayloadOfferOptions options_;
  asio::steady_timer window_;
  int port_ = 0;
  std::vector<std::shared_ptr<Knock>> knocking_;  // oldest first
  std::shared_ptr<TlsPipe> stream_;               // the phone's, once it is in
  Source source_;
  std::optional<std::uint64_t> size_;
  PayloadProgress progress_;
  PayloadDone done_;
  std::uint64_t sent_ = 0;
  std::size_t refused_ = 0;
  std::string last_refusal_;
  bool started_ = false;
  bool cancelled_ = false;
  bool stalled_ = false;
  bool finished_ = false;
};

}  // namespace halcyra::link
