#include "core/file_open_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

TEST(FileOpenRequest, TakesThePathOfARequestWithTheToken) {
  std::string error;
  auto path = parse_file_open_request(kToken + "\n/home/u/Downloads/a b;$(x).jpg", kToken, error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(*path, "/home/u/Downloads/a b;$(x).jpg");
}

TEST(FileOpenRequest, RefusesWhatIsMalformedOrUnauthorised) {
  struct Case {
    std::string request, error;
  };
  const std::string other(64, 'b');
  for (const auto& c :
       {Case{"", "not permitted"}, Case{kToken, "not permitted"},
        Case{other + "\n/tmp/x", "not permitted"}, Case{kToken + "a\n/tmp/x", "not permitted"},
        Case{"\n/tmp/x", "not permitted"}, Case{kToken + "\n", "malformed path"},
        Case{kToken + "\n/tmp/x\n/tmp/y", "malformed path"},
        Case{kToken + "\n/tmp/x" + std::string(1, '\0'), "malformed path"},
        Case{kToken + "\n/" + std::string(kMaxFileOpenRequest, 'x'), "request too large"}}) {
    std::string error;
    EXPECT_FALSE(parse_file_open_request(c.request, kToken, error)) << c.request.substr(0, 80);
    EXPECT_EQ(error, c.error) << c.request.substr(0, 80);
    EXPECT_EQ(error.find(kToken), std::string::npos);
  }
  std::string error;
  EXPECT_FALSE(parse_file_open_request("\n/tmp/x", "", error));
}

TEST(FileOpenRequest, OpensOnlyPlainFilesNamedAsTheyAre) {
  char name[] = "/tmp/halcyra-open-test-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const fs::path dir = fs::canonical(name);
  std::ofstream(dir / "photo.jpg") << "jpeg";
  fs::create_symlink(dir / "photo.jpg", dir / "link.jpg");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  std::ofstream(dir / "sub" / "inner.txt") << "x";

  EXPECT_TRUE(file_may_be_opened(dir / "photo.jpg"));
  EXPECT_TRUE(file_may_be_opened(dir / "sub" / "inner.txt"));
  for (const fs::path& bad :
       {dir / "link.jpg", dir / "sublink" / "inner.txt", dir / "sub" / ".." / "photo.jpg",
        dir / "." / "photo.jpg", dir / "sub", dir / "missing.jpg", fs::path("photo.jpg"),
        fs::path("/dev/null")})
    EXPECT_FALSE(file_may_be_opened(bad)) << bad;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halcyra
