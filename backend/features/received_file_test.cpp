#include "received_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "safe_file_name.h"

namespace halcyra::features {
namespace {

TEST(SafeFileName, APlainBaseNameWhateverThePhoneSays) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"photo.jpg", "photo.jpg"}, Case{"../../.bashrc", ".bashrc"}, Case{"a/b", "b"},
        Case{"C:\\Users\\x\\evil.exe", "evil.exe"}, Case{"", kFallbackFileName},
        Case{"..", kFallbackFileName}, Case{"dir/", kFallbackFileName},
        Case{"line\nbreak\x01.txt", "linebreak.txt"}, Case{"  spaced  ", "spaced"},
        Case{"trailing...", "trailing"}, Case{"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
        Case{std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
        Case{"esc\xc2\x9b"
             "31m\xc2\x85.txt\xc2\xa0",
             "esc31m.txt\xc2\xa0"},
        Case{std::string(199, 'a') + "   " + std::string(50, 'b'), std::string(199, 'a')},
        Case{std::string(198, 'a') + ". " + std::string(50, 'b'), std::string(198, 'a')}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe_file_name(c.in), c.out);
  }
  EXPECT_EQ(numbered_file_name("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numbered_file_name(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(numbered_file_name("README", 1), "README (1)");
}

class ReceivedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halcyra-received-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "Downloads";  // made on first use
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::size_t entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::filesystem::path root_, dir_;
};

TEST_F(ReceivedFileTest, NamedOnlyWhenCompleteAndNeverOverwriting) {
  std::ofstream(dir_.parent_path() / "x");  // the root exists; Downloads does not yet
  {
    ReceivedFile f(dir_, "a.txt");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_TRUE(f.write("new", 3));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.txt"));
    auto placed = f.commit();
    ASSERT_TRUE(placed) << f.error();
    EXPECT_EQ(*placed, dir_ / "a.txt");
  }
  for (int i = 1; i <= 2; ++i) {
    ReceivedFile again(dir_, "a.txt");
    again.write("x", 1);
    EXPECT_EQ(again.commit(), dir_ / ("a (" + std::to_string(i) + ").txt"));
  }
  std::ifstream in(dir_ / "a.txt");
  std::string first;
  in >> first;
  EXPECT_EQ(first, "new");
  {
    ReceivedFile cut(dir_, "cut.bin");
    cut.write("partial", 7);
    // Destroyed without commit: as if the phone went away.
  }
  {
    ReceivedFile aborted(dir_, "aborted.bin");
    aborted.write("partial", 7);
    aborted.abort();
  }
  EXPECT_EQ(entries(), 3u);  // a.txt, a (1).txt, a (2).txt and no temporary file
  ReceivedFile nowhere("/proc/no-such-dir", "x");
  EXPECT_FALSE(nowhere.ok());
  EXPECT_FALSE(nowhere.error().empty());
}

TEST_F(ReceivedFileTest, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
  std::filesystem::create_directories(dir_);
  ReceivedFile interrupted(dir_, "big.bin");  // its temporary file stands as a killed run's would
  ASSERT_TRUE(interrupted.ok());
  interrupted.write("partial", 7);
  for (const char* name : {"keep.bin", ".halcyra-incoming-toolong", ".halcyra-incoming"})
    std::ofstream(dir_ / name) << "mine";
  std::filesystem::create_directory(dir_ / ".halcyra-incoming-dir123");
  std::filesystem::create_symlink(dir_ / "keep.bin", dir_ / ".halcyra-incoming-lnk123");

  EXPECT_EQ(ReceivedFile::remove_leftovers(dir_), 1u);
  EXPECT_EQ(entries(), 5u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "keep.bin"));
  EXPECT_EQ(ReceivedFile::remove_leftovers(root_ / "missing"), 0u);
}

}  // namespace
}  // namespace halcyra::features
