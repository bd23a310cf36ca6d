/*
 * Connects to the announced port, checks who answered and moves the bytes into the sink. start()
 * spawns the coroutine run(), which does all the work in sequence and ends in finish(). cancel()
 * and the timers only set a flag and close the stream; the operation run() is waiting for then
 * fails, and run() reads the flags to tell a cancel, a timeout and a real error apart. finish()
 * lets only the first result through to `done`.
 */
#include "payload_fetch.h"

namespace halcyra::link {

namespace {

// One read asks for at most this much, so the sink and the progress callback move in steps of 256
// KiB or less.
constexpr std::size_t kChunk = 256 * 1024;

// The end of an open-ended payload: the phone's close_notify, or (where allowed) a plain close,
// as phones often end a stream without one.
bool is_end_of_stream(const boost::system::error_code& ec, bool needs_clean_close) {
  // Asio's TLS streams report a close_notify as eof and a bare TCP close as stream_truncated.
  return ec == asio::error::eof || (!needs_clean_close && ec == asio::ssl::error::stream_truncated);
}

}  // namespace

std::shared_ptr<PayloadFetch> PayloadFetch::start(asio::io_context& io,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  X509* pinned, const tcp::endpoint& from,
                                                  std::optional<std::uint64_t> size, Sink sink,
                                                  PayloadProgress progress, PayloadDone done,
                                                  const PayloadFetchOptions& options) {
  // The fetch takes its own reference on the pinned certificate, because the comparison happens
  // only after the handshake, when the caller's may be gone.
  auto fetch = std::make_shared<PayloadFetch>(io, std::move(tls), share_certificate(pinned), size,
                                              std::move(sink), std::move(progress), std::move(done),
                                              options);
  // The coroutine holds the object until run() ends, so the caller may drop the returned pointer
  // without stopping the transfer.
  asio::co_spawn(
      io, [fetch, from] { return fetch->run(from); }, asio::detached);
  return fetch;
}

PayloadFetch::PayloadFetch(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                           X509Ptr pinned, std::optional<std::uint64_t> size, Sink sink,
                           PayloadProgress progress, PayloadDone done,
                           const PayloadFetchOptions& options)
    : io_(io),
      tls_(std::move(tls)),
      pinned_(std::move(pinned)),
      size_(size),
      sink_(std::move(sink)),
      progress_(std::move(progress)),
      done_(std::move(done)),
      options_(options),
      stream_(std::make_shared<TlsPipe>(io, *tls_)) {}

// The flag is set before the close, so that run() finds it when the closed stream wakes it up and
// does not report a broken connection.
void PayloadFetch::cancel() {
  if (finished_) return;
  cancelled_ = true;
  close();
}

void PayloadFetch::close() { stream_->close(); }

void PayloadFetch::finish(PayloadResult::Status status, std::string error) {
  if (finished_) return;
  finished_ = true;
  close();
  // `done` is called last, from a local copy. Clearing the other callbacks releases what they
  // captured, which may be a pointer to this very object that would keep it alive for ever.
  auto done = std::move(done_);
  sink_ = nullptr;
  progress_ = nullptr;
  if (done) done(PayloadResult{status, received_, std::move(error)});
}

// Setting a new expiry aborts the wait before it, whose handler then returns on `ec`. The weak
// pointer keeps a waiting timer from prolonging the life of the fetch.
void PayloadFetch::arm(asio::steady_timer& timer, std::chrono::milliseconds after) {
  timer.expires_after(after);
  timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->finished_) return;
    self->timed_out_ = true;
    self->close();
  });
}

asio::awaitable<void> PayloadFetch::run(tcp::endpoint from) {
  auto self = shared_from_this();
  asio::steady_timer timer(io_);
  boost::system::error_code ec;

  arm(timer, options_.connect_timeout);
  co_await stream_->socket().async_connect(from, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !cancelled_) co_await stream_->handshake(asio::ssl::stream_base::client, ec);
  timer.cancel();
  // Tested before `ec`, since a cancel shows up as an error of the closed socket too.
  if (cancelled_) {
    finish(PayloadResult::Status::cancelled);
    co_return;
  }
  if (ec) {
    finish(PayloadResult::Status::failed,
           timed_out_
               ? "the phone did not answer on port " + std::to_string(from.port()) + " in time"
               : "could not connect to the phone's port " + std::to_string(from.port()) + ": " +
                     ec.message());
    co_return;
  }
  // This comes before the first read, so the sink gets no byte from a peer that is not the pinned
  // one.
  if (auto refusal = payload_peer_refusal(stream_->native_handle(), pinned_.get())) {
    finish(PayloadResult::Status::failed, *refusal);
    co_return;
  }

  std::string buffer(kChunk, '\0');
  // A size of 0 skips the loop and is done at once; without a size only a break or a failure ends
  // it.
  while (!size_ || received_ < *size_) {
    std::size_t want = kChunk;
    // Never asks past the announced end: with a size of 300000 and 262144 received, the next read
    // wants 37856.
    if (size_) want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, *size_ - received_));
    if (options_.stall_timeout.count() > 0) arm(timer, options_.stall_timeout);
    std::size_t n = co_await stream_->read_some(buffer.data(), want, ec);
    timer.cancel();
    if (cancelled_) {
      finish(PayloadResult::Status::cancelled);
      co_return;
    }
    // A read may bring bytes and an error together, so the bytes are stored before the error is
    // looked at.
    if (n > 0) {
      if (!sink_(buffer.data(), n)) {
        finish(PayloadResult::Status::failed, "the received data could not be stored");
        co_return;
      }
      // Counted only once the sink has taken them, so a refused chunk is not part of the reported
      // bytes.
      received_ += n;
      if (progress_) progress_(received_);
    }
    if (!ec) continue;
    // While announced bytes are still missing, even a clean close is a failure; only an open-ended
    // payload may end here.
    if (is_end_of_stream(ec, options_.needs_clean_close) && !size_) break;
    std::string where =
        std::to_string(received_) + (size_ ? " of " + std::to_string(*size_) + " bytes" : " bytes");
    // The timeout comes first because our own close causes the error seen here, which would
    // otherwise be blamed on the phone.
    if (timed_out_) {
      finish(PayloadResult::Status::failed, "the phone stopped sending after " + where);
    } else if (!size_ && ec == asio::ssl::error::stream_truncated) {
      finish(PayloadResult::Status::failed,
             "the connection was cut after " + where + " without the phone's end of the file");
    } else {
      finish(PayloadResult::Status::failed, "the phone closed the transfer after " + where);
    }
    co_return;
  }
  finish(PayloadResult::Status::done);
}

}  // namespace halcyra::link
