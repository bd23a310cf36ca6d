/*
 * Covers the two steps between a request and a launch: parsing the message, and opening the named
 * file in a way that later changes to its name cannot affect. The parsing tests work on strings
 * alone. The opening tests build a small tree of files, links, a directory and a pipe, and compare
 * the opened descriptor with the file that was meant.
 */
#include "core/file_open_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

TEST(FileOpenRequest, TakesThePathOfARequestWithTheToken) {
  std::string error;
  // Only the newline separates the fields; spaces, semicolons and "$(x)" are ordinary path
  // characters and must come through unchanged.
  auto path = parse_file_open_request(kToken + "\n/home/u/Downloads/a b;$(x).jpg", kToken, error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(*path, "/home/u/Downloads/a b;$(x).jpg");
}

TEST(FileOpenRequest, RefusesWhatIsMalformedOrUnauthorised) {
  struct Case {
    std::string request, error;
  };
  const std::string other(64, 'b');
  // The wrong tokens cover equal length with other content, one character too many, and none at
  // all. The last row carries a valid token but is 64 + 2 + 8192 bytes long, so it fails on size
  // before the token is looked at.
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
    // The reason may be shown or sent back, so it must not repeat the token.
    EXPECT_EQ(error.find(kToken), std::string::npos);
  }
  std::string error;
  // Here the empty first line equals the empty token, and the request must still be refused.
  EXPECT_FALSE(parse_file_open_request("\n/tmp/x", "", error));
}

class FileToLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/halcyra-open-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    // The temporary directory may itself be reached through a link, which would make every file
    // below it refused; the canonical path has none.
    dir = fs::canonical(name);
    std::ofstream(dir / "photo.jpg") << "jpeg";
    std::ofstream(dir / "secret.txt") << "secret";
    fs::create_symlink(dir / "photo.jpg", dir / "link.jpg");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "sublink");
    std::ofstream(dir / "sub" / "inner.txt") << "x";
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  // What the descriptor reads, through the magic link an application is given.
  static std::string read_through(const OwnedFd& fd) {
    // An O_PATH descriptor cannot be read directly. Opening its /proc entry reopens the same file,
    // whatever its old name now refers to.
    std::ifstream in("/proc/self/fd/" + std::to_string(fd.get()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
};

TEST_F(FileToLaunch, OpensOnlyPlainFilesNamedAsTheyAre) {
  struct Case {
    fs::path file;
    std::string error;  // empty: opened
  };
  const std::string link = "not a plain file named as it is";
  // A link is refused both as the last part of the path and on the way to it, and "." and ".." are
  // refused even where they lead to a good file. A path that goes on below a regular file counts
  // as missing.
  std::vector<Case> cases{
      {dir / "photo.jpg", ""},
      {dir / "sub" / "inner.txt", ""},
      {dir / "link.jpg", link},
      {dir / "sublink" / "inner.txt", link},
      {dir / "sub" / ".." / "photo.jpg", link},
      {dir / "." / "photo.jpg", link},
      {dir / "sub", link},
      {dir / "pipe", link},
      {"/dev/null", link},
      {"photo.jpg", link},
      {"/proc/self/exe", link},
      {dir / "missing.jpg", "no such file"},
      {dir / "photo.jpg" / "x", "no such file"},
  };
  // Someone else's file, where this test can make one (when it runs as root).
  std::ofstream(dir / "theirs.txt") << "theirs";
  if (chown((dir / "theirs.txt").c_str(), 65534, 65534) == 0)
    cases.push_back({dir / "theirs.txt", "not this user's file"});
  for (const Case& c : cases) {
    std::string error;
    const auto fd = open_file_to_launch(c.file, error);
    EXPECT_EQ(fd.has_value(), c.error.empty()) << c.file;
    EXPECT_EQ(error, c.error) << c.file;
    if (!fd) continue;
    struct stat opened {
    }, named{};
    ASSERT_EQ(fstat(fd->get(), &opened), 0);
    // stat follows links, but an accepted path has none, so both calls must describe one file.
    // Device and inode together identify it.
    ASSERT_EQ(stat(c.file.c_str(), &named), 0);
    EXPECT_EQ(opened.st_dev, named.st_dev) << c.file;
    EXPECT_EQ(opened.st_ino, named.st_ino) << c.file;
  }
}

TEST_F(FileToLaunch, WhatWasCheckedStaysWhatIsLaunchedWhenTheNameIsSwapped) {
  std::string error;
  const auto fd = open_file_to_launch(dir / "photo.jpg", error);
  ASSERT_TRUE(fd) << error;
  // The name becomes a link to another file after the check, as a swap in a race would make it.
  fs::create_symlink(dir / "secret.txt", dir / "swap");
  // rename replaces the entry in one step, so the name is never absent. The old file loses its
  // name but lives on while the descriptor is open.
  fs::rename(dir / "swap", dir / "photo.jpg");
  EXPECT_EQ(read_through(*fd), "jpeg");
  // The same name is now a link, so a fresh open is refused.
  EXPECT_FALSE(open_file_to_launch(dir / "photo.jpg", error));
}

}  // namespace
}  // namespace halcyra
