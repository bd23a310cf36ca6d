/*
 * Keeps a device's identity on disk as an id, a private key and a self-signed certificate, and
 * derives the values used to compare certificates. Loading runs in the order id, key, certificate,
 * because the certificate is checked against the other two and issued again when it does not match
 * them. OpenSSL objects live in smart pointers, and encodings are copied into strings. The
 * fingerprint and the equality test work on the DER of the whole certificate, the verification key
 * on the public keys alone.
 */
#include "certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "device_id.h"

namespace halcyra::link {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string bio_string(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO still owns, so the bytes are copied out before the caller
  // frees it.
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string{};
}

std::string hex(const unsigned char* data, std::size_t len, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    // High nibble first: byte 0xaf gives index 10, then 15, so "af", or "AF" with upper set.
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string, which
// callers then reject as an id or as PEM.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written to a temporary name first so a crash never leaves half a key behind.
void write_private_file(const std::filesystem::path& path, const std::string& data) {
  auto tmp = path;
  tmp += ".tmp";
  // The mode given here applies only when open creates the file. A leftover temporary file keeps
  // its old mode, which is why fchmod follows before any data is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  // write may accept fewer bytes than asked, so the loop continues from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // The rename replaces the old file in one step within the same directory; fsync comes first so
  // the new name does not get ahead of its data.
  std::filesystem::rename(tmp, path);
}

PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot generate an EC P-256 key");
  return key;
}

X509Ptr make_certificate(EVP_PKEY* key, const std::string& device_id) {
  X509Ptr cert(X509_new());
  if (!cert) throw std::runtime_error("out of memory");
  // X.509 stores the version minus one, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[20];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive and its DER integer within 20 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  constexpr long kYear = 365L * 24 * 3600;
  // Starting a year back lets a peer whose clock runs behind still accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10 * kYear);
  // This name belongs to the certificate and is filled in place. Copying it to the issuer
  // afterwards makes the certificate self-issued, so the entries must be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add("O", "Halcyra");
  add("OU", "Halcyra");
  add("CN", device_id);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // The signature covers the fields set above, so signing has to come last.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    throw std::runtime_error("cannot sign our certificate");
  }
  return cert;
}

// Decides whether a stored certificate can be kept; a null one, from a missing or unparsable file,
// counts as unusable.
bool usable_certificate(X509* cert, EVP_PKEY* key, const std::string& device_id) {
  if (!cert || !key) return false;
  if (common_name(cert) != device_id) return false;
  if (X509_check_private_key(cert, key) != 1) return false;
  // The comparison gives 0 for an unreadable time and a positive value for a future one, and both
  // are refused.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return false;
  // 30 days is 2,592,000 seconds: a certificate with 29 days left is replaced, one with 31 days
  // left is kept.
  time_t soon = std::time(nullptr) + 30L * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

}  // namespace

Credentials load_or_create_credentials(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);

  Credentials c;
  const auto id_path = dir / "device_id";
  const auto key_path = dir / "private_key.pem";
  const auto cert_path = dir / "certificate.pem";

  if (auto id = read_file(id_path)) {
    // Drops the newline written after the id; without a line break, find_first_of gives npos and
    // the whole text is kept.
    std::string trimmed = id->substr(0, id->find_first_of("\r\n"));
    if (is_valid_device_id(trimmed)) c.device_id = trimmed;
  }
  // A new id no longer matches the common name of a stored certificate, so that certificate is
  // reissued below while a readable key is kept.
  if (c.device_id.empty()) {
    c.device_id = generate_device_id();
    write_private_file(id_path, c.device_id + "\n");
  }

  if (auto pem = read_file(key_path)) {
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    c.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  bool new_key = false;
  if (!c.key) {
    c.key = make_key();
    new_key = true;
  }
  // With a new key the old certificate is not even read. c.cert then stays null, which forces the
  // branch below, the only place where the new key is saved.
  if (auto pem = read_file(cert_path); pem && !new_key) c.cert = cert_from_pem(*pem);
  if (!usable_certificate(c.cert.get(), c.key.get(), c.device_id)) {
    c.cert = make_certificate(c.key.get(), c.device_id);
    // The key goes to disk before its certificate. If the process stops in between, the next start
    // finds a certificate that does not fit the key and issues another.
    if (new_key) {
      BioPtr bio(BIO_new(BIO_s_mem()));
      PEM_write_bio_PrivateKey(bio.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      write_private_file(key_path, bio_string(bio.get()));
    }
    write_private_file(cert_path, cert_to_pem(c.cert.get()));
  }
  c.cert_pem = cert_to_pem(c.cert.get());
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  c.key_pem = bio_string(bio.get());
  return c;
}

std::string common_name(X509* cert) {
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, so the first common name wins if there are
  // several.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 copy, which must be released with OPENSSL_free; a negative length
  // means nothing was converted.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_string(bio.get());
}

// Returns null when the text holds no readable certificate; the caller owns the result.
X509Ptr cert_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string cert_der(X509* cert) {
  unsigned char* der = nullptr;
  // A null output pointer makes OpenSSL allocate the buffer, which is freed once copied.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string spki_der(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string sha256_fingerprint(X509* cert) {
  std::string der = cert_der(cert);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return hex(digest, sizeof digest);
}

bool same_certificate(X509* a, X509* b) {
  if (!a || !b) return false;
  std::string da = cert_der(a);
  // The empty check stops two failed encodings from counting as equal.
  return !da.empty() && da == cert_der(b);
}

// Ordering the two keys first makes both sides get the same text whichever certificate they pass
// first.
std::string verification_key(X509* a, X509* b, std::optional<std::int64_t> timestamp) {
  std::string ka = spki_der(a);
  std::string kb = spki_der(b);
  // std::string compares as unsigned char, which is the order peers use.
  if (ka < kb) std::swap(ka, kb);
  std::string input = ka + kb;
  // The timestamp is added as decimal text, so 1734264000 adds ten bytes, and a timestamp of 0
  // still differs from none.
  if (timestamp) input += std::to_string(*timestamp);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Keeps the first 4 of the 32 digest bytes, written as 8 digits.
  return hex(digest, sizeof digest, true).substr(0, 8);
}

}  // namespace halcyra::link
