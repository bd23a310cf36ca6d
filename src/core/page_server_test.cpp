/*
 * Checks the embedded page against the build output it was made from, using the generated table
 * through one shared server. One test walks the build directory and compares each file with what
 * is served; another recomputes the script hash from the served bytes and looks for it in the
 * policy. The rest pin the policy's directives, the refusal of near-miss paths and the content
 * types.
 */
#include "page_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app_config.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Base64 as the policy's hash source needs it: the 32 digest bytes become 44 characters, which fit
// the 64-byte buffer along with the terminating zero that EVP_EncodeBlock adds but does not count.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// Built on first use and shared by the tests; serve is const and keeps nothing between calls.
const PageServer& server() {
  static const PageServer instance(kPageFiles, kPageFileCount, kPageScriptHash);
  return instance;
}

TEST(PageTable, EveryBuiltFileRoundTripsByteForByte) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(HALCYRA_UI_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Appended, not "literal" + string: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    std::string path = "/";
    // The relative path gets a leading slash and forward slashes, the form the table's paths have,
    // such as "/index.html".
    path += fs::relative(entry.path(), HALCYRA_UI_DIST).generic_string();
    PageResponse response = server().serve(path);
    ASSERT_EQ(response.status, 200) << path;
    EXPECT_TRUE(response.body == read_file(entry.path())) << path;
    EXPECT_EQ(response.content_type, content_type_for(path)) << path;
    // Both directions are checked at once: the document must carry a policy and no other file may.
    EXPECT_EQ(response.content_security_policy.empty(), path != "/index.html") << path;
  }
  // The loop proves that each built file is in the table; equal counts then rule out leftover
  // entries with no built file behind them.
  EXPECT_EQ(files, kPageFileCount);
  EXPECT_GE(files, 3u);
}

TEST(PageTable, PolicyCarriesTheHashOfTheServedScript) {
  PageResponse document = server().serve("/index.html");
  ASSERT_EQ(document.status, 200);
  EXPECT_EQ(document.content_type, "text/html");
  std::smatch script;
  // The script's name is taken from the document itself, so the test follows the page's own
  // reference instead of assuming a file name.
  ASSERT_TRUE(std::regex_search(document.body, script,
                                std::regex(R"(<script type="module" crossorigin src="([^"]+)\")")));
  EXPECT_TRUE(std::regex_search(
      document.body, std::regex(R"(<link rel="stylesheet" crossorigin href="[^"]+\.css")")));
  EXPECT_EQ(document.body.find("<script>"), std::string::npos) << "no inline script";
  PageResponse js = server().serve(script[1].str());
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.content_type, "text/javascript");
  // Rebuilds the quoted source expression, 'sha256-<base64>', from the served bytes, because a
  // browser compares the hash with exactly what it receives.
  std::string hash = "'sha256-";
  hash += sha256_base64(js.body);
  hash += "'";
  EXPECT_EQ(hash, kPageScriptHash);
  EXPECT_EQ(document.content_security_policy, content_security_policy(hash));
  std::string directive = "script-src 'self' ";
  directive += hash;
  // The closing semicolon makes the match exact: a further source after the hash would fail the
  // test.
  directive += ";";
  EXPECT_NE(document.content_security_policy.find(directive), std::string::npos);
}

TEST(PageTable, PolicyDirectives) {
  const std::string policy = content_security_policy("'sha256-x'");
  for (const char* directive : {"default-src 'self'", "style-src 'self' 'unsafe-inline'",
                                "img-src 'self' data:", "media-src 'self'", "font-src 'self'",
                                "connect-src 'self' http://127.0.0.1:8765 ws://127.0.0.1:8765"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

TEST(PageTable, UnknownPathsAreNotFound) {
  // Lookup does no normalising, so a directory, a missing slash, a parent step or other letter
  // case must not reach the document.
  for (const char* path : {"/", "", "/index.htm", "/assets/", "/../index.html", "index.html",
                           "/assets/missing.js", "/INDEX.HTML"}) {
    PageResponse response = server().serve(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.content_security_policy.empty()) << path;
  }
}

TEST(PageTable, ContentTypes) {
  EXPECT_EQ(content_type_for("/a.html"), "text/html");
  EXPECT_EQ(content_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.css"), "text/css");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a"), "application/octet-stream");
}

}  // namespace
}  // namespace halcyra
