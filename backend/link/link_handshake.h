#pragma once
// Setting up a link on a fresh TCP connection: the plaintext identity, then TLS
// with the roles inverted (the side that opened the TCP connection is the TLS
// server), both sides presenting certificates, then - for protocol 8 peers - a
// second identity exchange inside TLS. Used by both ends of the protocol.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "asio_fwd.h"
#include "certificate.h"
#include "identity.h"

namespace halcyra::link {

// A TLS context with our certificate and key, TLS 1.2 and 1.3, peer
// certificates requested both ways and checked after the handshake (peers are
// self-signed; pinning is by exact comparison).
std::shared_ptr<asio::ssl::context> make_tls_context(const Credentials& credentials,
                                                     bool tls12_only = false);

struct HandshakeOptions {
  Identity own;  // our identity (tcpPort is never sent on TCP)
  // The plaintext identity and the TLS handshake must both be done within this
  // time of the TCP accept.
  std::chrono::milliseconds setup_timeout{1000};
  std::chrono::milliseconds identity_timeout{10000};
};

struct HandshakeResult {
  std::shared_ptr<TlsStream> stream;  // null on failure
  Identity peer;
  X509Ptr peer_cert;
  std::string leftover;  // bytes already read after the last identity line
  std::string error;
};

// We accepted the TCP connection: read the peer's identity, be the TLS client.
asio::awaitable<HandshakeResult> handshake_as_acceptor(tcp::socket socket, asio::ssl::context& tls,
                                                       HandshakeOptions options);

// We opened the TCP connection: send our identity, be the TLS server.
// `known_peer` is what discovery told us (if anything); without it the peer is
// assumed to speak protocol 8.
asio::awaitable<HandshakeResult> handshake_as_connector(tcp::socket socket, asio::ssl::context& tls,
                                                        HandshakeOptions options,
                                                        std::optional<Identity> known_peer);

}  // namespace halcyra::link
