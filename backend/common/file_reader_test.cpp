/*
 * Writes real files with known patterns of data and holes, reads them back through FileReader and
 * compares every byte. One parameterized test covers the layouts and chunk sizes; a second one
 * looks at the page cache to prove that a hole was filled in rather than read; a third checks the
 * failure path. The fixture gives each test a directory of its own and removes it afterwards.
 */
#include "common/file_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// A piece of the file: bytes written, or a hole of that many bytes (nothing written).
struct Piece {
  bool hole;
  std::size_t size;
};

struct ReadCase {
  const char* name;
  std::vector<Piece> layout;
  std::size_t chunk;
};

// gtest finds this by its name and prints the case's name in failures instead of the raw bytes of
// the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FileReaderRead : public ::testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name) {
      if (c == '/') c = '_';  // a table case's name has its index after a slash
    }
    // The process id and the test name keep test processes running at the same time out of each
    // other's files.
    dir_ =
        fs::temp_directory_path() / ("file_reader_test_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the layout (data bytes count up, holes stay zero) and returns the expected content.
  std::string make(const fs::path& path, const std::vector<Piece>& layout) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    std::string expected;
    for (const auto& piece : layout) {
      if (piece.hole) {
        expected.append(piece.size, '\0');
        continue;
      }
      std::string data(piece.size, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) {
        // Data bytes run from 1 to 251 and are never 0, so data cannot pass for a hole. 251 shares
        // no factor with the page size, so bytes taken from a neighbouring page differ as well.
        data[i] = static_cast<char>(1 + (expected.size() + i) % 251);
      }
      EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(expected.size())),
                static_cast<ssize_t>(data.size()));
      expected += data;
    }
    // A hole at the end leaves nothing written, so only this call gives the file its full length.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(expected.size())), 0);
    EXPECT_EQ(::fsync(fd), 0);  // so the file system knows where the data is
    ::close(fd);
    return expected;
  }

  fs::path dir_;
};

constexpr std::size_t kMiB = 1024 * 1024;

TEST_P(FileReaderRead, GivesBackExactlyTheFileHolesAsZeros) {
  const auto& c = GetParam();
  auto path = dir_ / "file";
  std::string expected = make(path, c.layout);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The reader owns fd from here on and closes it, which is why the test does not.
  FileReader reader(fd);
  std::string got;
  std::string buffer(c.chunk, 'x');  // stale bytes would show where zeros belong
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    ASSERT_TRUE(n.has_value()) << std::strerror(errno);
    if (*n == 0) break;
    ASSERT_LE(*n, c.chunk);
    got.append(buffer.data(), *n);
    // Also ends the loop if the reader never reports the end of the file.
    ASSERT_LE(got.size(), expected.size());
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "content differs";
  // Reading on after the end must keep giving 0, not an error or more zeros.
  EXPECT_EQ(reader.read(buffer.data(), buffer.size()), std::optional<std::size_t>(0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileReaderRead,
    ::testing::Values(
        ReadCase{"empty", {}, 4096}, ReadCase{"data_only", {{false, 300000}}, 65536},
        ReadCase{"hole_only", {{true, 3 * kMiB}}, 256 * 1024},
        ReadCase{"data_hole_data", {{false, 10000}, {true, 2 * kMiB}, {false, 5000}}, 256 * 1024},
        ReadCase{"hole_first_and_last", {{true, kMiB}, {false, 70000}, {true, kMiB + 123}}, 65536},
        ReadCase{"odd_chunks_across_edges",
                 {{false, 4097}, {true, kMiB}, {false, 1}, {true, 8192}, {false, 12345}},
                 1000},
        ReadCase{"one_byte_chunks", {{false, 5000}, {true, 20000}, {false, 3000}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the fixture for its directory and make() only; GetParam() has no value in a TEST_F.
TEST_F(FileReaderRead, LeavesTheHolesOfASparseFileUnread) {
  auto path = dir_ / "sparse";
  const std::size_t size = 64 * kMiB;
  make(path, {{false, 4096}, {true, size - 2 * 4096}, {false, 4096}});
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A file system that keeps no track of holes names the end of the file as the first one. Here a
  // real answer lies near 4096, just after the first data page.
  if (::lseek(fd, 0, SEEK_HOLE) >= static_cast<off_t>(size)) {
    ::close(fd);
    GTEST_SKIP() << "this file system does not report holes";
  }
  // Nothing of the file in memory to start with, so what is there afterwards was read.
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  FileReader reader(fd);
  std::string buffer(256 * 1024, '\0');
  std::size_t total = 0;
  while (auto n = reader.read(buffer.data(), buffer.size())) {
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, size);

  int probe = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  // Mapping the file reads none of it; mincore then tells which of its pages are already in
  // memory.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, probe, 0);
  ASSERT_NE(map, MAP_FAILED);
  // One byte per 4 KiB page, rounded up; its lowest bit is set when the page is resident.
  std::vector<unsigned char> resident((size + 4095) / 4096);
  ASSERT_EQ(::mincore(map, size, resident.data()), 0);
  std::size_t cached = 0;
  for (auto r : resident) cached += r & 1;
  ::munmap(map, size);
  ::close(probe);
  // Reading the hole would have brought in all 16384 of its pages (and read-ahead more).
  EXPECT_LT(cached, 64u) << cached << " pages of the file were brought into memory";
}

TEST(FileReader, ReportsAFileThatCannotBeRead) {
  // A directory can be opened for reading, but reading bytes from it fails, so this gives an
  // unreadable descriptor without any change of permissions.
  int fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FileReader reader(fd);
  char buffer[16];
  EXPECT_FALSE(reader.read(buffer, sizeof buffer).has_value());
}

}  // namespace
}  // namespace halcyra
