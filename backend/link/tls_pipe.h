#pragma once
// TLS over a TCP socket for bulk payloads. A record-at-a-time TLS stream makes one system call,
// and on the other end one wake-up, per 16 KiB record; here whole batches of records are
// encrypted into a large buffer and leave in one send, and whatever has arrived is taken in one
// receive and decrypted record by record without going back to the socket. Errors read as they
// do on asio's TLS stream: asio::error::eof after the peer's close_notify,
// asio::ssl::error::stream_truncated when the connection ends without one.
//
// Lives on one io_context thread; at most one read and one write at a time.

#include <cstddef>

#include "asio_fwd.h"

namespace halcyra::link {

class TlsPipe {
 public:
  // `tls` supplies the certificates and the verification settings; it must outlive the pipe.
  TlsPipe(tcp::socket socket, asio::ssl::context& tls);
  TlsPipe(asio::io_context& io, asio::ssl::context& tls);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  asio::awaitable<void> handshake(asio::ssl::stream_base::handshake_type type,
                                  boost::system::error_code& ec);
  // Encrypts and sends all of `data`.
  asio::awaitable<void> write(const char* data, std::size_t size, boost::system::error_code& ec);
  // What has arrived, at most `size` bytes; waits only when nothing has.
  asio::awaitable<std::size_t> read_some(char* data, std::size_t size,
                                         boost::system::error_code& ec);
  // Sends our close_notify and waits for the peer's (or for it to close).
  asio::awaitable<void> shutdown(boost::system::error_code& ec);
  // Closes the socket; pending operations end with an error.
  void close();

 private:
  // Sends every encrypted byte waiting in the buffer.
  asio::awaitable<void> flush(boost::system::error_code& ec);
  // Receives what the socket has into the buffer.
  asio::awaitable<void> fill(boost::system::error_code& ec);
  boost::system::error_code ssl_error(int result);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* outside_ = nullptr;  // our end of the pair whose other end OpenSSL reads and writes
};

}  // namespace halcyra::link
