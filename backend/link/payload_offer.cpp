/*
 * Serves one payload to one phone on a port that anybody may connect to. listen() takes the port,
 * and start() adds the data and sets off both the connect window and accept_loop(), which gives
 * each connection a try_peer() coroutine of its own. The first to pass the handshake and the
 * certificate check becomes stream_ and goes on to send(); a set stream_ tells the other
 * coroutines to stand down. Timeouts and cancel() work by setting flags and closing sockets, and
 * finish() passes on a single result.
 */
#include "payload_offer.h"

#include "common/log.h"
#include "port_range.h"

namespace halcyra::link {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// A phone that read everything but never answers our close must not hold the socket.
constexpr std::chrono::seconds kCloseTimeout{2};
// Connections in their handshake at once: each holds a socket and TLS state.
constexpr std::size_t kMaxKnocking = 8;
// Later refusals are still counted for the final message, just no longer logged.
constexpr std::size_t kLoggedRefusals = 3;

// Rounds up, so that a short limit does not read as "0 s": 1500 ms becomes 2499 and prints as 2 s,
// while 5000 ms becomes 5999 and stays 5 s.
std::string seconds_text(std::chrono::milliseconds ms) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(ms + std::chrono::milliseconds(999));
  return std::to_string(s.count()) + " s";
}

}  // namespace

std::shared_ptr<PayloadOffer> PayloadOffer::listen(asio::io_context& io,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   X509* pinned, const PayloadOfferOptions& options,
                                                   std::string& error) {
  auto acceptor = listen_on_first_free(io, options.first_port, options.last_port);
  if (!acceptor) {
    error = "no free TCP port for the transfer between " + std::to_string(options.first_port) +
            " and " + std::to_string(options.last_port);
    return nullptr;
  }
  // The port is open from here on, so a phone that connects before start() waits in the system's
  // queue.
  return std::make_shared<PayloadOffer>(io, std::move(tls), share_certificate(pinned),
                                        std::move(*acceptor), options);
}

// Shared by the list, try_peer() and the handshake deadline. The flags tell try_peer() why its
// pipe was closed: a timeout is a refusal it has to count, while a dropped one was dealt with by
// whoever closed it.
struct PayloadOffer::Knock {
  std::shared_ptr<TlsPipe> pipe;
  bool timed_out = false;
  bool dropped = false;  // closed by us before its handshake ended
};

PayloadOffer::PayloadOffer(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                           X509Ptr pinned, tcp::acceptor acceptor,
                           const PayloadOfferOptions& options)
    : io_(io),
      tls_(std::move(tls)),
      pinned_(std::move(pinned)),
      acceptor_(std::move(acceptor)),
      options_(options),
      window_(io) {
  boost::system::error_code ec;
  // When port 0 was asked for, the system chose one, so the number to announce is read back from
  // the socket.
  port_ = acceptor_.local_endpoint(ec).port();
}

void PayloadOffer::start(Source source, std::optional<std::uint64_t> size, PayloadProgress progress,
                         PayloadDone done) {
  source_ = std::move(source);
  size_ = size;
  progress_ = std::move(progress);
  done_ = std::move(done);
  started_ = true;
  // A cancel() before start() had no callback to report to, so it is reported now.
  if (cancelled_) {
    finish(PayloadResult::Status::cancelled);
    return;
  }
  window_.expires_after(options_.connect_window);
  window_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->window_ended();
  });
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
}

void PayloadOffer::cancel() {
  if (finished_) return;
  cancelled_ = true;
  close_all();
  // While the bytes go out, the sending loop sees the closed connection and reports.
  if (started_ && !stream_) {
    // The accept loop and the handshakes end silently once closed, so the result has to come from
    // here. It is posted so that `done` does not run inside the caller's cancel().
    asio::post(io_,
               [self = shared_from_this()] { self->finish(PayloadResult::Status::cancelled); });
  }
}

// Runs again in finish() after a cancel() or a stall, so each step has to bear repetition.
// `dropped` is set before the pipe closes, for try_peer() to find when it wakes; it holds its own
// reference, so clearing the list is no danger to it.
void PayloadOffer::close_all() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& knock : knocking_) {
    knock->dropped = true;
    knock->pipe->close();
  }
  knocking_.clear();
  if (stream_) stream_->close();
}

void PayloadOffer::finish(PayloadResult::Status status, std::string error) {
  if (finished_) return;
  // Set before anything else, so that a cancel() made from within `done` returns at once.
  finished_ = true;
  window_.cancel();
  close_all();
  auto done = std::move(done_);
  progress_ = nullptr;
  source_ = nullptr;
  if (done) done(PayloadResult{status, sent_, std::move(error)});
}

void PayloadOffer::window_ended() {
  // Once a phone is in, the window no longer matters and the stall timeout takes over.
  if (finished_ || stream_) return;
  // Those still in their handshake had their chance too.
  if (!knocking_.empty() && last_refusal_.empty()) last_refusal_ = "no TLS handshake";
  // With two refused earlier and one still in its handshake, the text speaks of 3 other
  // connections. finish() marks that last one as dropped, so try_peer() does not count it a second
  // time.
  refused_ += knocking_.size();
  std::string why = "the phone did not fetch it within " + seconds_text(options_.connect_window);
  if (refused_ > 0) {
    why += "; " + std::to_string(refused_) + " other connection" + (refused_ == 1 ? "" : "s") +
           " to its port " + (refused_ == 1 ? "was" : "were") + " refused (" + last_refusal_ + ")";
  }
  finish(PayloadResult::Status::failed, std::move(why));
}

asio::awaitable<void> PayloadOffer::accept_loop() {
  auto self = shared_from_this();
  while (!finished_ && !stream_) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An accept error, which is also how closing the acceptor shows up here, only stops taking new
    // connections. Those already in their handshake may still win, and if none does the window
    // reports the failure.
    if (ec || finished_ || stream_) break;
    if (knocking_.size() >= kMaxKnocking) {
      // Held by someone who does not go on: a newer connection may be the phone.
      auto oldest = knocking_.front();
      knocking_.erase(knocking_.begin());
      oldest->dropped = true;
      oldest->pipe->close();
      // Counted here, because try_peer() leaves without counting when it finds `dropped` set.
      ++refused_;
      last_refusal_ = "dropped unfinished for a newer connection";
    }
    auto knock = std::make_shared<Knock>();
    knock->pipe = std::make_shared<TlsPipe>(std::move(socket), *tls_);
    knocking_.push_back(knock);
    // With a coroutine for each connection, a slow handshake does not hold up the next accept.
    asio::co_spawn(
        io_, [self, knock] { return self->try_peer(knock); }, asio::detached);
  }
}

asio::awaitable<void> PayloadOffer::try_peer(std::shared_ptr<Knock> knock) {
  auto self = shared_from_this();
  asio::steady_timer deadline(io_, options_.handshake_timeout);
  deadline.async_wait([weak = std::weak_ptr<Knock>(knock)](boost::system::error_code ec) {
    auto k = weak.lock();
    if (ec || !k) return;
    k->timed_out = true;
    k->pipe->close();
  });
  boost::system::error_code ec;
  co_await knock->pipe->handshake(asio::ssl::stream_base::server, ec);
  deadline.cancel();
  std::erase(knocking_, knock);
  // Much may have happened during the handshake, so the state is checked again. Nothing is awaited
  // between here and the setting of stream_, so on the one thread two peers cannot both get in.
  if (knock->dropped || finished_ || cancelled_ || stream_) {
    knock->pipe->close();
    co_return;
  }
  std::optional<std::string> refusal;
  if (ec) {
    refusal = knock->timed_out
                  ? "no TLS handshake within " + seconds_text(options_.handshake_timeout)
                  : "TLS handshake failed: " + ec.message();
  } else {
    refusal = payload_peer_refusal(knock->pipe->native_handle(), pinned_.get());
  }
  if (refusal) {
    knock->pipe->close();
    ++refused_;
    last_refusal_ = *refusal;
    // A few say what happens; a flood of strangers is not repeated line by line.
    if (refused_ <= kLoggedRefusals) {
      log::warning("payload", "refused a connection on port ", port_, ": ", *refusal);
    }
    co_return;
  }
  // The phone is in: nobody else is needed any more.
  stream_ = knock->pipe;
  window_.cancel();
  // This wakes accept_loop(), whose pending accept fails and ends it.
  acceptor_.close(ec);
  for (auto& other : knocking_) {
    other->dropped = true;
    other->pipe->close();
  }
  knocking_.clear();
  co_await send(stream_);
}

asio::awaitable<void> PayloadOffer::send(std::shared_ptr<TlsPipe> stream) {
  auto self = shared_from_this();
  std::string buffer(kChunk, '\0');
  asio::steady_timer stall(io_);
  for (;;) {
    std::size_t want = kChunk;
    if (size_) want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, *size_ - sent_));
    // Everything announced has been sent; a size of 0 gets here without asking the source at all.
    if (want == 0) break;
    auto n = source_(buffer.data(), want);
    if (cancelled_) break;
    if (!n) {
      finish(PayloadResult::Status::failed, "could not read the data to send");
      co_return;
    }
    if (*n == 0) {
      // The phone was promised more than the source had. This skips the clean TLS close below,
      // which would suggest a whole payload.
      if (size_) {
        finish(PayloadResult::Status::failed, "the data ended after " + std::to_string(sent_) +
                                                  " of " + std::to_string(*size_) + " bytes");
        co_return;
      }
      break;
    }
    stall.expires_after(options_.stall_timeout);
    // Limits the write of a single chunk, not the whole transfer. Closing the connection makes the
    // write fail, and stalled_ then selects the message.
    stall.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->finished_) return;
      s->stalled_ = true;
      s->close_all();
    });
    boost::system::error_code ec;
    co_await stream->write(buffer.data(), *n, ec);
    stall.cancel();
    if (ec || cancelled_) {
      if (cancelled_) break;
      finish(PayloadResult::Status::failed,
             stalled_ ? "the phone stopped reading after " + std::to_string(sent_) + " bytes"
                      : "the connection broke after " + std::to_string(sent_) + " bytes");
      co_return;
    }
    // Added only after the write succeeded, so a chunk that failed is not reported as sent.
    sent_ += *n;
    if (progress_) progress_(sent_);
  }
  // Also catches a cancel() made in the last progress call, where the loop ends because nothing is
  // left to send.
  if (cancelled_) {
    finish(PayloadResult::Status::cancelled);
    co_return;
  }
  // Everything is written; a clean TLS close tells the phone the end was meant.
  stall.expires_after(kCloseTimeout);
  stall.async_wait([weak = std::weak_ptr<TlsPipe>(stream)](boost::system::error_code ec) {
    if (auto s = weak.lock(); s && !ec) s->close();
  });
  boost::system::error_code ec;
  // The error is ignored on purpose: the bytes are all written, and a phone that does not answer
  // the close leaves the result at done.
  co_await stream->shutdown(ec);
  stall.cancel();
  finish(PayloadResult::Status::done);
}

}  // namespace halcyra::link
