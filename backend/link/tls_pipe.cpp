/*
 * Runs OpenSSL against a pair of memory buffers and moves the encrypted bytes between them and the
 * socket itself. handshake, write, read_some and shutdown call OpenSSL in a loop and act on what
 * it asks for: flush sends what it produced, fill receives what it lacks, and the call is made
 * again. OpenSSL's error queue belongs to the thread, so it is cleared before each such call. The
 * handshake comes first, since it also sets the client or server role.
 */
#include "tls_pipe.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace halcyra::link {

namespace {

// Room for a whole batch of records each way: a 256 KiB write is 16 records and leaves in one
// send; a receive takes up to this much at once.
constexpr std::size_t kBufferSize = 1024 * 1024;

}  // namespace

TlsPipe::TlsPipe(tcp::socket socket, asio::ssl::context& tls) : socket_(std::move(socket)) {
  ssl_ = ::SSL_new(tls.native_handle());
  BIO* inside = nullptr;
  if (!ssl_ || ::BIO_new_bio_pair(&inside, kBufferSize, &outside_, kBufferSize) != 1) {
    // The destructor does not run when the constructor throws, so ssl_ is freed by hand.
    if (ssl_) ::SSL_free(ssl_);
    throw std::runtime_error("cannot set up TLS for a payload connection");
  }
  ::SSL_set_bio(ssl_, inside, inside);
  // A write may stop halfway when the buffer is full; the rest goes after a flush.
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsPipe::TlsPipe(asio::io_context& io, asio::ssl::context& tls) : TlsPipe(tcp::socket(io), tls) {}

TlsPipe::~TlsPipe() {
  ::SSL_free(ssl_);  // frees the inside BIO too
  ::BIO_free(outside_);
}

void TlsPipe::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Must follow the failed call directly: SSL_get_error looks at the thread's error queue, which is
// emptied here.
boost::system::error_code TlsPipe::ssl_error(int result) {
  int reason = ::SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long detail = ::ERR_get_error();
  ::ERR_clear_error();
  if (reason == SSL_ERROR_SYSCALL && detail == 0) return asio::ssl::error::stream_truncated;
  if (detail == 0) detail = static_cast<unsigned long>(reason);
  return {static_cast<int>(detail), asio::error::get_ssl_category()};
}

asio::awaitable<void> TlsPipe::flush(boost::system::error_code& ec) {
  char* data = nullptr;
  for (;;) {
    // BIO_nread0 only shows the bytes; BIO_nread drops them once they are sent. The buffer is a
    // ring, so bytes that wrap past its end take another pass.
    auto n = ::BIO_nread0(outside_, &data);
    if (n <= 0) co_return;
    co_await asio::async_write(socket_, asio::buffer(data, static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ::BIO_nread(outside_, &data, n);
  }
}

asio::awaitable<void> TlsPipe::fill(boost::system::error_code& ec) {
  char* space = nullptr;
  auto room = ::BIO_nwrite0(outside_, &space);
  if (room <= 0) {
    // OpenSSL asks for more while a whole buffer of it waits: not a TLS peer.
    ec = asio::error::no_buffer_space;
    co_return;
  }
  std::size_t n =
      co_await socket_.async_read_some(asio::buffer(space, static_cast<std::size_t>(room)),
                                       asio::redirect_error(asio::use_awaitable, ec));
  // Only the n bytes received become visible to OpenSSL, not the whole room offered.
  if (n > 0) ::BIO_nwrite(outside_, &space, static_cast<int>(n));
  // OpenSSL still wanted input when fill was called, so the socket ended before a close_notify was
  // read.
  if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
}

asio::awaitable<void> TlsPipe::handshake(asio::ssl::stream_base::handshake_type type,
                                         boost::system::error_code& ec) {
  if (type == asio::ssl::stream_base::client) {
    ::SSL_set_connect_state(ssl_);
  } else {
    ::SSL_set_accept_state(ssl_);
  }
  for (;;) {
    ::ERR_clear_error();
    int result = ::SSL_do_handshake(ssl_);
    boost::system::error_code failure;
    // Read before the flush, because other work on this thread may touch the error queue while it
    // is suspended.
    int reason = result == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl_, result);
    if (result != 1 && reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      failure = ssl_error(result);
    }
    // Whatever the handshake produced goes out, an alert included.
    co_await flush(ec);
    // The handshake's own failure matters more than a failed send of its alert.
    if (failure) ec = failure;
    if (ec || result == 1) co_return;
    if (reason == SSL_ERROR_WANT_READ) {
      co_await fill(ec);
      if (ec) co_return;
    }
  }
}

asio::awaitable<void> TlsPipe::write(const char* data, std::size_t size,
                                     boost::system::error_code& ec) {
  while (size > 0) {
    ::ERR_clear_error();
    std::size_t written = 0;
    int result = ::SSL_write_ex(ssl_, data, size, &written);
    if (result == 1) {
      data += written;
      size -= written;
      continue;
    }
    int reason = ::SSL_get_error(ssl_, result);
    // The buffer is full. After the flush the same data and size are offered again, as OpenSSL
    // requires of a retried write.
    if (reason == SSL_ERROR_WANT_WRITE) {
      co_await flush(ec);
    } else if (reason == SSL_ERROR_WANT_READ) {
      co_await fill(ec);
    } else {
      ec = ssl_error(result);
    }
    if (ec) co_return;
  }
  co_await flush(ec);
}

asio::awaitable<std::size_t> TlsPipe::read_some(char* data, std::size_t size,
                                                boost::system::error_code& ec) {
  for (;;) {
    std::size_t total = 0;
    while (total < size) {
      ::ERR_clear_error();
      std::size_t n = 0;
      int result = ::SSL_read_ex(ssl_, data + total, size - total, &n);
      if (result == 1) {
        total += n;
        continue;
      }
      int reason = ::SSL_get_error(ssl_, result);
      if (reason == SSL_ERROR_WANT_READ) break;
      if (reason == SSL_ERROR_WANT_WRITE) {
        co_await flush(ec);
        // Bytes already decrypted are returned together with the error.
        if (ec) co_return total;
        continue;
      }
      // The end (or a fault) comes after the bytes already decrypted; the next call reports it.
      if (total > 0) co_return total;
      ec = ssl_error(result);
      co_return 0;
    }
    // With 64 KiB asked for and three full 16 KiB records waiting, this returns 48 KiB without
    // touching the socket.
    if (total > 0) co_return total;
    co_await fill(ec);
    if (ec) co_return 0;
  }
}

asio::awaitable<void> TlsPipe::shutdown(boost::system::error_code& ec) {
  for (;;) {
    ::ERR_clear_error();
    int result = ::SSL_shutdown(ssl_);
    // Our close_notify sits in the buffer until this flush, so it leaves before any wait for the
    // peer's.
    co_await flush(ec);
    if (ec || result == 1) co_return;
    if (result == 0) continue;  // ours is sent; now wait for theirs
    if (::SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
      ec = ssl_error(result);
      co_return;
    }
    co_await fill(ec);
    if (ec) co_return;
  }
}

}  // namespace halcyra::link
