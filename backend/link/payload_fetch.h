#pragma once
// Receiving a payload: the phone announced a port in the packet's payloadTransferInfo; we
// connect to it at the link's address and are the TLS client, and go on only when the phone's
// certificate is the device's pinned one. The bytes are handed to a sink in chunks as they
// arrive: a known size (extra bytes past it are ignored), or open-ended until the phone closes
// (a file of unknown size, or a live stream; see needs_clean_close).
//
// cancel() closes the connection. Lives on one io_context thread; every member must be called
// there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asio_fwd.h"
#include "payload.h"
#include "tls_pipe.h"

namespace halcyra::link {

struct PayloadFetchOptions {
  // Connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Longest wait for the next bytes; zero waits for ever (a live stream may pause).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // How an open-ended payload (no size) may end. A live stream ends whenever the phone closes;
  // a file is whole only after the phone's TLS close_notify, since a plain TCP close cannot be
  // told from a cut connection (it then fails).
  bool needs_clean_close = false;
};

class PayloadFetch : public std::enable_shared_from_this<PayloadFetch> {
 public:
  // Takes the next bytes; false when they cannot be kept (the fetch then fails).
  using Sink = std::function<bool(const char* data, std::size_t size)>;

  // Starts connecting to `from` at once. `size`: the bytes to read; nothing: until the phone
  // closes. `done` is called once.
  static std::shared_ptr<PayloadFetch> start(asio::io_context& io,
                                             std::shared_ptr<asio::ssl::context> tls, X509* pinned,
                                             const tcp::endpoint& from,
                                             std::optional<std::uint64_t> size, Sink sink,
                                             PayloadProgress progress, PayloadDone done,
                                             const PayloadFetchOptions& options = {});
  void cancel();

  PayloadFetch(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, X509Ptr pinned,
               std::optional<std::uint64_t> size, Sink sink, PayloadProgress progress,
               PayloadDone done, const PayloadFetchOptions& options);

 private:
  asio::awaitable<void> run(tcp::endpoint from);
  void finish(PayloadResult::Status status, std::string error = {});
  void close();
  void arm(asio::steady_timer& timer, std::chrono::milliseconds after);

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  X509Ptr pinned_;
  std::optional<std::uint64_t> size_;
  Sink sink_;
  PayloadProgress progress_;
  PayloadDone done_;
  PayloadFetchOptions options_;
  std::shared_ptr<TlsPipe> stream_;
  std::uint64_t received_ = 0;
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace halcyra::link
