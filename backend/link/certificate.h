#pragma once
// Our own key and self-signed certificate, and the certificate facts the link
// checks on peers (common name, public key, fingerprint, verification key).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace halcyra::link {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Device id + key + certificate (CN = device id). Shared read-only once loaded.
struct Credentials {
  std::string device_id;
  PkeyPtr key;
  X509Ptr cert;
  std::string cert_pem;
  std::string key_pem;
};

// Loads the credentials kept in `dir` (created owner-only), or makes them on
// first use: a fresh device id, an EC P-256 key and a certificate valid from a
// year ago for ten years. A certificate that is missing, unreadable, not yet
// valid, not for this id or within 30 days of expiry is issued anew (same id,
// same key when it is readable). Throws std::runtime_error when the directory
// cannot be used.
Credentials load_or_create_credentials(const std::filesystem::path& dir);

std::string common_name(X509* cert);
std::string cert_to_pem(X509* cert);
X509Ptr cert_from_pem(const std::string& pem);
std::string cert_der(X509* cert);
std::string spki_der(X509* cert);
// Lower-case hex SHA-256 of the certificate's DER encoding.
std::string sha256_fingerprint(X509* cert);
bool same_certificate(X509* a, X509* b);

// SHA-256 over the larger public key (DER SPKI, unsigned byte order), then the
// smaller, then the decimal timestamp when given; first 8 hex digits, upper case.
std::string verification_key(X509* a, X509* b, std::optional<std::int64_t> timestamp);

}  // namespace halcyra::link
