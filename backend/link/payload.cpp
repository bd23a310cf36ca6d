/*
 * Checks the certificate a payload peer presented against the pinned one, and takes further
 * references on certificates.
 */
#include "payload.h"

#include <openssl/ssl.h>

namespace halcyra::link {

std::optional<std::string> payload_peer_refusal(SSL* ssl, X509* pinned) {
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return "the peer presented no certificate";
  // A missing pin refuses everybody; it must not mean that any certificate will do.
  if (!pinned || !same_certificate(cert.get(), pinned)) {
    return "the peer's certificate is not the device's pinned one";
  }
  return std::nullopt;
}

X509Ptr share_certificate(X509* cert) {
  if (!cert || X509_up_ref(cert) != 1) return nullptr;
  return X509Ptr(cert);
}

}  // namespace halcyra::link
