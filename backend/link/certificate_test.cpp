/*
 * Runs the credential store against a real temporary directory, loading twice to see what survives
 * a restart. The cases cover first creation and file modes, recovery from a damaged certificate,
 * and the verification key two devices compare. Each test gets its own directory, removed
 * afterwards.
 */
#include "certificate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "device_id.h"

namespace halcyra::link {
namespace {

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/halcyra-cert-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The subdirectory does not exist yet, so the code under test has to create it and set its
    // mode.
    dir_ = std::filesystem::path(tmpl) / "halcyra";
  }
  void TearDown() override { std::filesystem::remove_all(dir_.parent_path()); }
  std::filesystem::path dir_;
};

TEST_F(CertificateTest, CreatedOnceOwnerOnlyAndReloaded) {
  Credentials first = load_or_create_credentials(dir_);
  EXPECT_TRUE(is_valid_device_id(first.device_id));
  EXPECT_EQ(first.device_id.size(), 32u);
  EXPECT_EQ(common_name(first.cert.get()), first.device_id);
  EXPECT_EQ(EVP_PKEY_get_base_id(first.key.get()), EVP_PKEY_EC);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "private_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second load must take everything from disk; an equal certificate shows that none was
  // issued again.
  Credentials again = load_or_create_credentials(dir_);
  EXPECT_EQ(again.device_id, first.device_id);
  EXPECT_TRUE(same_certificate(again.cert.get(), first.cert.get()));
  EXPECT_EQ(sha256_fingerprint(again.cert.get()).size(), 64u);
}

TEST_F(CertificateTest, BrokenCertificateIsIssuedAnewForTheSameIdAndKey) {
  Credentials first = load_or_create_credentials(dir_);
  std::ofstream(dir_ / "certificate.pem") << "not a certificate";
  Credentials again = load_or_create_credentials(dir_);
  EXPECT_EQ(again.device_id, first.device_id);
  // Equal public keys show that the private key file was reused.
  EXPECT_EQ(spki_der(again.cert.get()), spki_der(first.cert.get()));
  EXPECT_EQ(common_name(again.cert.get()), first.device_id);
}

TEST_F(CertificateTest, VerificationKeyIsSymmetricAndDependsOnTheTimestamp) {
  // Separate directories give two independent ids and keys, like two devices.
  Credentials a = load_or_create_credentials(dir_ / "a");
  Credentials b = load_or_create_credentials(dir_ / "b");
  std::string ab = verification_key(a.cert.get(), b.cert.get(), 1734264000);
  EXPECT_EQ(ab, verification_key(b.cert.get(), a.cert.get(), 1734264000));
  EXPECT_EQ(ab.size(), 8u);
  for (char c : ab) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << ab;
  // One second of difference must already change the result.
  EXPECT_NE(ab, verification_key(a.cert.get(), b.cert.get(), 1734264001));
  EXPECT_NE(ab, verification_key(a.cert.get(), b.cert.get(), std::nullopt));
}

}  // namespace
}  // namespace halcyra::link
