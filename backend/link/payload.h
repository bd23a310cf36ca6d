#pragma once
// What a payload transfer (the raw bytes that follow a packet on a connection of their own)
// reports, shared by both directions: payload_offer.h (we send, the phone connects) and
// payload_fetch.h (the phone sends, we connect).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "asio_fwd.h"
#include "certificate.h"

namespace halcyra::link {

struct PayloadResult {
  enum class Status { done, failed, cancelled };
  Status status = Status::failed;
  std::uint64_t bytes = 0;  // bytes that really went over the connection
  std::string error;        // why, when failed
};

// Called after every chunk with the bytes moved so far.
using PayloadProgress = std::function<void(std::uint64_t bytes)>;
// Called exactly once, unless the transfer object is destroyed first.
using PayloadDone = std::function<void(const PayloadResult&)>;

// Payload connections carry nothing but the bytes: once TLS is up, the peer's certificate must be
// the one pinned for the device the packet came from. The reason when it is not.
std::optional<std::string> payload_peer_refusal(SSL* ssl, X509* pinned);
inline std::optional<std::string> payload_peer_refusal(TlsStream& stream, X509* pinned) {
  return payload_peer_refusal(stream.native_handle(), pinned);
}

// A reference of our own on a certificate the caller keeps.
X509Ptr share_certificate(X509* cert);

}  // namespace halcyra::link
