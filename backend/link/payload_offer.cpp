#include "payload_offer.h"

#include "common/log.h"
#include "port_range.h"

namespace halcyra::link {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// A phone that read everything but never answers our close must not hold the socket.
constexpr std::chrono::seconds kCloseTimeout{2};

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
  return std::make_shared<PayloadOffer>(io, std::move(tls), share_certificate(pinned),
                                        std::move(*acceptor), options);
}

PayloadOffer::PayloadOffer(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                           X509Ptr pinned, tcp::acceptor acceptor,
                           const PayloadOfferOptions& options)
    : io_(io),
      tls_(std::move(tls)),
      pinned_(std::move(pinned)),
      acceptor_(std::move(acceptor)),
      options_(options) {
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
}

void PayloadOffer::start(Source source, std::optional<std::uint64_t> size, PayloadProgress progress,
                         PayloadDone done) {
  source_ = std::move(source);
  size_ = size;
  progress_ = std::move(progress);
  done_ = std::move(done);
  if (cancelled_) {
    finish(PayloadResult::Status::cancelled);
    return;
  }
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void PayloadOffer::cancel() {
  if (finished_) return;
  cancelled_ = true;
  close_all();
}

void PayloadOffer::close_all() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (stream_) stream_->close();
}

void PayloadOffer::finish(PayloadResult::Status status, std::string error) {
  if (finished_) return;
  finished_ = true;
  close_all();
  auto done = std::move(done_);
  progress_ = nullptr;
  source_ = nullptr;
  if (done) done(PayloadResult{status, sent_, std::move(error)});
}

asio::awaitable<std::shared_ptr<TlsPipe>> PayloadOffer::wait_for_phone() {
  asio::steady_timer window(io_, options_.connect_window);
  window.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->window_passed_ = true;
    self->close_all();
  });
  // Someone else may knock first; only the paired phone's connection is kept.
  while (!cancelled_ && !window_passed_) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    stream_ = std::make_shared<TlsPipe>(std::move(socket), *tls_);
    co_await stream_->handshake(asio::ssl::stream_base::server, ec);
    std::optional<std::string> refusal;
    if (ec) {
      refusal = "TLS handshake failed: " + ec.message();
    } else {
      refusal = payload_peer_refusal(stream_->native_handle(), pinned_.get());
    }
    if (!refusal) {
      window.cancel();
      acceptor_.close(ec);
      co_return stream_;
    }
    if (!cancelled_ && !window_passed_) {
      log::warning("payload", "refused a connection on port ", port_, ": ", *refusal);
    }
    stream_->close();
    stream_.reset();
  }
  window.cancel();
  co_return nullptr;
}

asio::awaitable<void> PayloadOffer::run() {
  auto self = shared_from_this();
  auto stream = co_await wait_for_phone();
  if (!stream) {
    if (cancelled_) {
      finish(PayloadResult::Status::cancelled);
    } else {
      finish(PayloadResult::Status::failed,
             "the phone did not fetch it within " + seconds_text(options_.connect_window));
    }
    co_return;
  }

  std::string buffer(kChunk, '\0');
  asio::steady_timer stall(io_);
  for (;;) {
    std::size_t want = kChunk;
    if (size_) want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, *size_ - sent_));
    if (want == 0) break;
    auto n = source_(buffer.data(), want);
    if (cancelled_) break;
    if (!n) {
      finish(PayloadResult::Status::failed, "could not read the data to send");
      co_return;
    }
    if (*n == 0) {
      if (size_) {
        finish(PayloadResult::Status::failed, "the data ended after " + std::to_string(sent_) +
                                                  " of " + std::to_string(*size_) + " bytes");
        co_return;
      }
      break;
    }
    stall.expires_after(options_.stall_timeout);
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
    sent_ += *n;
    if (progress_) progress_(sent_);
  }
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
  co_await stream->shutdown(ec);
  stall.cancel();
  finish(PayloadResult::Status::done);
}

}  // namespace halcyra::link
