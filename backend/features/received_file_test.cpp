#include "received_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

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

using Staging = ReceivedFile::Staging;

TEST_F(ReceivedFileTest, NamedOnlyWhenCompleteAndNeverOverwriting) {
  for (Staging staging : {Staging::anonymous, Staging::private_folder}) {
    SCOPED_TRACE(staging == Staging::anonymous ? "anonymous" : "private folder");
    std::filesystem::remove_all(dir_);  // the root exists; Downloads does not yet
    {
      ReceivedFile f(dir_, "a.txt", staging);
      ASSERT_TRUE(f.ok()) << f.error();
      EXPECT_EQ(f.staging(), staging);
      EXPECT_TRUE(f.write("new", 3));
      EXPECT_FALSE(std::filesystem::exists(dir_ / "a.txt"));
      auto placed = f.commit();
      ASSERT_TRUE(placed) << f.error();
      EXPECT_EQ(*placed, dir_ / "a.txt");
    }
    for (int i = 1; i <= 2; ++i) {
      ReceivedFile again(dir_, "a.txt", staging);
      again.write("x", 1);
      EXPECT_EQ(again.commit(), dir_ / ("a (" + std::to_string(i) + ").txt"));
    }
    std::ifstream in(dir_ / "a.txt");
    std::string first;
    in >> first;
    EXPECT_EQ(first, "new");
    {
      ReceivedFile cut(dir_, "cut.bin", staging);
      cut.write("partial", 7);
      // Destroyed without commit: as if the phone went away.
    }
    {
      ReceivedFile aborted(dir_, "aborted.bin", staging);
      aborted.write("partial", 7);
      aborted.abort();
    }
    EXPECT_EQ(entries(), 3u);  // a.txt, a (1).txt, a (2).txt and nothing incomplete
  }
  ReceivedFile nowhere("/proc/no-such-dir", "x");
  EXPECT_FALSE(nowhere.ok());
  EXPECT_FALSE(nowhere.error().empty());
}

// Whatever names a phone gives its files, they are received files: the next start removes only
// what was really incomplete. Incomplete files are never shown under a name, and the private
// folder of the fallback is not a name a phone can have.
TEST_F(ReceivedFileTest, OnlyIncompleteFilesAreLeftoversWhateverThePhoneNamesFiles) {
  struct Case {
    std::string shared_as, saved_as;
  };
  const std::vector<Case> received = {{".halcyra-incoming-abc123", ".halcyra-incoming-abc123"},
                                      {".halcyra-incoming-XXXXXX", ".halcyra-incoming-XXXXXX"},
                                      {".halcyra-incoming", ".halcyra-incoming (1)"},
                                      {"keep.bin", "keep.bin"}};
  for (const auto& c : received) {
    SCOPED_TRACE(c.shared_as);
    ReceivedFile f(dir_, c.shared_as);
    ASSERT_TRUE(f.ok()) << f.error();
    f.write("mine", 4);
    EXPECT_EQ(f.commit(), dir_ / c.saved_as) << f.error();
  }
  ReceivedFile anonymous(dir_, "big.bin");
  ASSERT_TRUE(anonymous.ok());
  anonymous.write("partial", 7);
  EXPECT_EQ(entries(), received.size());  // nothing shows it
  // Where the file system has no anonymous files, a killed run leaves its file in the folder.
  ReceivedFile interrupted(dir_, "big.bin", Staging::private_folder);
  ASSERT_TRUE(interrupted.ok()) << interrupted.error();
  interrupted.write("partial", 7);
  // Hidden, never a name a phone gets: a phone's file of that name was numbered above.
  {
    ReceivedFile same(dir_, kIncomingFolder);
    same.write("x", 1);
    EXPECT_EQ(same.commit(), dir_ / ".halcyra-incoming (2)");
  }

  EXPECT_EQ(ReceivedFile::remove_leftovers(dir_), 1u);
  for (const auto& c : received) EXPECT_TRUE(std::filesystem::exists(dir_ / c.saved_as));
  EXPECT_FALSE(std::filesystem::exists(dir_ / kIncomingFolder));
  EXPECT_EQ(ReceivedFile::remove_leftovers(root_ / "missing"), 0u);
  // A folder's name taken by a plain file (made by someone else): a clear error, nothing removed.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / kIncomingFolder) << "not ours";
  ReceivedFile blocked(dir_, "x", Staging::private_folder);
  EXPECT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("is not a folder"), std::string::npos) << blocked.error();
  EXPECT_EQ(ReceivedFile::remove_leftovers(dir_), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / kIncomingFolder));
}

TEST(ReceivedFileRoom, WhatStaysFreeAndTheReasonWhenAFileDoesNotFit) {
  constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  struct Case {
    std::uint64_t needed, available, disk;
    std::optional<std::string> problem;
  };
  EXPECT_EQ(kept_free(500 * GiB), 5 * GiB);
  EXPECT_EQ(kept_free(2 * GiB), 64 * MiB);
  EXPECT_EQ(kept_free(4 * MiB), 512 * 1024);  // a small disk keeps an eighth
  for (const Case& c : {
           Case{10 * MiB, 100 * MiB, 2 * GiB, std::nullopt},
           Case{36 * MiB, 100 * MiB, 2 * GiB, std::nullopt},
           Case{36 * MiB + 1, 100 * MiB, 2 * GiB,
                "Not enough free space: the file needs 36.0 MB and the download folder has 100.0 "
                "MB free (Halcyra keeps 64.0 MB of its disk free)."},
           Case{1024 * GiB, 20 * GiB, 500 * GiB,
                "Not enough free space: the file needs 1024.0 GB and the download folder has 20.0 "
                "GB free (Halcyra keeps 5.0 GB of its disk free)."},
           Case{1, 10 * MiB, 2 * GiB,
                "Not enough free space: the file needs 1 B and the download folder has 10.0 MB "
                "free (Halcyra keeps 64.0 MB of its disk free)."},
           Case{UINT64_MAX, UINT64_MAX, UINT64_MAX, std::string("Not enough free space")},
       }) {
    SCOPED_TRACE(c.needed);
    auto problem = room_problem(c.needed, c.available, c.disk);
    ASSERT_EQ(problem.has_value(), c.problem.has_value()) << problem.value_or("fits");
    if (problem) {
      EXPECT_TRUE(problem->starts_with(*c.problem)) << *problem;
    }
  }
}

}  // namespace
}  // namespace halcyra::features
