/*
 * Establishes who is at the other end of a TCP connection before handing it on as a link. Both
 * entry points wrap the socket in a TLS stream under a setup deadline, pass one plaintext identity
 * line, run the TLS handshake and match the certificate's common name with the device id. If both
 * sides are at protocol 8 or later, a second identity read inside TLS replaces the first. The
 * stream is put into the result last, so a failure at any step returns a null stream and a reason.
 */
#include "link_handshake.h"

#include <openssl/ssl.h>

#include "device_id.h"
#include "line_io.h"
#include "packet.h"

namespace halcyra::link {

std::shared_ptr<asio::ssl::context> make_tls_context(const Credentials& credentials,
                                                     bool tls12_only) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (tls12_only) SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // The certificate goes in first: OpenSSL then refuses a private key that does not belong to it.
  if (SSL_CTX_use_certificate(native, credentials.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, credentials.key.get()) != 1) {
    throw std::runtime_error("cannot load our certificate into TLS");
  }
  // A TLS server asks for a client certificate only with verify_peer, and the second flag makes it
  // refuse a client that sends none. The side that opened the TCP connection relies on both, being
  // the server.
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // Self-signed peers: the chain is not judged here; the certificate is compared
  // with the device id and the pinned copy once the handshake is done.
  ctx->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  return ctx;
}

namespace {

HandshakeResult fail(std::string why) {
  HandshakeResult r;
  r.error = std::move(why);
  return r;
}

std::string line_error(const LineResult& r, const char* what) {
  // `what` completes either message, as in "identity over the size limit" or "connection closed
  // before identity". Any error but too_long counts as a closed connection.
  return r.error == LineError::too_long ? std::string(what) + " over the size limit"
                                        : std::string("connection closed before ") + what;
}

// The identity line must end where TLS begins: nothing may follow it.
asio::awaitable<std::optional<Identity>> read_identity(tcp::socket& socket, std::string& buffer,
                                                       std::string& error) {
  // Bytes that arrived behind the newline stay in `buffer`, which the acceptor then requires to be
  // empty.
  LineResult line = co_await read_line(socket, buffer, kMaxIdentityLine);
  if (!line.line) {
    error = line_error(line, "identity");
    co_return std::nullopt;
  }
  ParseResult parsed = parse_packet(*line.line, kMaxIdentityLine);
  if (!parsed.packet) {
    error = "identity: " + parsed.error;
    co_return std::nullopt;
  }
  IdentityResult id = identity_from_packet(*parsed.packet);
  if (!id.identity) {
    error = "identity: " + id.error;
    co_return std::nullopt;
  }
  co_return id.identity;
}

// Returns the reason to refuse, or nullopt if the identity may go on. The target fields are
// optional and pass when absent; a target version of 7 is refused if ours is 8.
std::optional<std::string> check_target(const Identity& peer, const Identity& own) {
  if (peer.device_id == own.device_id) return "the peer claims our own device id";
  if (peer.target_device_id && *peer.target_device_id != own.device_id) {
    return "identity is meant for another device";
  }
  if (peer.target_protocol_version && *peer.target_protocol_version != own.protocol_version) {
    return "identity is meant for another protocol version";
  }
  return std::nullopt;
}

// After TLS: the certificate must name the device the identity claims.
std::optional<std::string> take_peer_cert(TlsStream& stream, const std::string& device_id,
                                          X509Ptr& out) {
  // The get1 call returns a reference of our own, which `out` takes over and releases.
  out.reset(SSL_get1_peer_certificate(stream.native_handle()));
  if (!out) return "peer presented no certificate";
  if (common_name(out.get()) != device_id) return "certificate does not match the device id";
  return std::nullopt;
}

// Protocol 8: both write their identity inside TLS and read the other's, which
// must repeat the same id and version.
asio::awaitable<std::optional<std::string>> exchange_inner_identity(
    std::shared_ptr<TlsStream> stream, const HandshakeOptions& options, HandshakeResult& result) {
  // The inner identity carries neither port nor target; check_target looks at the plaintext one
  // only.
  Identity own = options.own;
  own.tcp_port.reset();
  own.target_device_id.reset();
  own.target_protocol_version.reset();
  // The setup deadline is already cancelled here, so this step gets its own, covering our write
  // and the peer's answer together.
  Deadline deadline(stream->get_executor(), options.identity_timeout,
                    std::weak_ptr<TlsStream>(stream));
  boost::system::error_code ec;
  std::string out = serialize_packet(own.to_packet());
  // Both ends write before they read, so neither waits for the other to begin. The buffer only
  // points into `out`, which lives in the coroutine frame until the write is done.
  co_await asio::async_write(*stream, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "connection closed during the identity exchange";
  // Reading into result.leftover keeps packets that came right behind the identity; LinkConnection
  // starts from those bytes.
  LineResult line = co_await read_line(*stream, result.leftover, kMaxIdentityLine);
  deadline.cancel();
  if (!line.line) co_return line_error(line, "encrypted identity");
  ParseResult parsed = parse_packet(*line.line, kMaxIdentityLine);
  if (!parsed.packet) co_return "encrypted identity: " + parsed.error;
  IdentityResult id = identity_from_packet(*parsed.packet);
  if (!id.identity) co_return "encrypted identity: " + id.error;
  // The inner identity replaces result.peer as a whole, so its id must still be the one matched
  // with the certificate. A peer reached by address only must also state the version that was
  // assumed for it.
  if (id.identity->device_id != result.peer.device_id ||
      id.identity->protocol_version != result.peer.protocol_version) {
    co_return "encrypted identity disagrees with the plaintext one";
  }
  id.identity->tcp_port.reset();
  result.peer = std::move(*id.identity);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<HandshakeResult> handshake_as_acceptor(tcp::socket socket, asio::ssl::context& tls,
                                                       HandshakeOptions options) {
  // The stream wraps the socket before TLS starts, so that one deadline covers both the plaintext
  // line, read through next_layer(), and the handshake.
  auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
  Deadline setup(stream->get_executor(), options.setup_timeout, std::weak_ptr<TlsStream>(stream));
  HandshakeResult result;
  std::string buffer;
  std::string error;
  auto peer = co_await read_identity(stream->next_layer(), buffer, error);
  if (!peer) co_return fail(error);
  // TLS reads from the socket itself and would miss bytes already taken into `buffer`. As TLS
  // client we speak first, so the peer has nothing to send yet.
  if (!buffer.empty()) co_return fail("data after the plaintext identity");
  if (auto bad = check_target(*peer, options.own)) co_return fail(*bad);
  result.peer = std::move(*peer);
  result.peer.tcp_port.reset();

  boost::system::error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  // Cancelled before the result is looked at, as the inner exchange runs under the longer
  // identity_timeout.
  setup.cancel();
  if (ec) co_return fail("TLS handshake failed: " + ec.message());
  if (auto bad = take_peer_cert(*stream, result.peer.device_id, result.peer_cert)) {
    co_return fail(*bad);
  }
  // Both versions count: with a peer at 7 and us at 8 the exchange is skipped and the plaintext
  // identity stands.
  if (result.peer.protocol_version >= 8 && options.own.protocol_version >= 8) {
    if (auto bad = co_await exchange_inner_identity(stream, options, result)) co_return fail(*bad);
  }
  result.stream = std::move(stream);
  co_return result;
}

asio::awaitable<HandshakeResult> handshake_as_connector(tcp::socket socket, asio::ssl::context& tls,
                                                        HandshakeOptions options,
                                                        std::optional<Identity> known_peer) {
  auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
  Deadline setup(stream->get_executor(), options.setup_timeout, std::weak_ptr<TlsStream>(stream));
  Identity own = options.own;
  own.tcp_port.reset();
  // These are the fields check_target tests on the accepting side, so a device that has since
  // taken over the address can tell that it was not the one meant.
  if (known_peer) {
    own.target_device_id = known_peer->device_id;
    own.target_protocol_version = known_peer->protocol_version;
  }
  boost::system::error_code ec;
  std::string out = serialize_packet(own.to_packet());
  co_await asio::async_write(stream->next_layer(), asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("could not send our identity: " + ec.message());
  co_await stream->async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
  setup.cancel();
  if (ec) co_return fail("TLS handshake failed: " + ec.message());

  HandshakeResult result;
  // Fetched here only for its name; take_peer_cert fetches it again for the result. With a known
  // peer the comparison there is against the announced id, otherwise against this same name, so it
  // then holds by itself.
  X509Ptr cert(SSL_get1_peer_certificate(stream->native_handle()));
  if (!cert) co_return fail("peer presented no certificate");
  std::string cn = common_name(cert.get());
  if (known_peer) {
    result.peer = *known_peer;
    result.peer.tcp_port.reset();
  } else {
    // Connected by address only: the certificate names the peer until its
    // encrypted identity arrives.
    if (!is_valid_device_id(cn)) co_return fail("peer certificate carries no valid device id");
    result.peer.device_id = cn;
    result.peer.protocol_version = kProtocolVersion;
  }
  if (auto bad = take_peer_cert(*stream, result.peer.device_id, result.peer_cert)) {
    co_return fail(*bad);
  }
  if (result.peer.protocol_version >= 8 && options.own.protocol_version >= 8) {
    if (auto bad = co_await exchange_inner_identity(stream, options, result)) co_return fail(*bad);
  } else if (!known_peer) {
    // An older peer reached by address only: its certificate is all we know.
    result.peer.device_name = cn;
    result.peer.device_type = "unknown";
  }
  result.stream = std::move(stream);
  co_return result;
}

}  // namespace halcyra::link
