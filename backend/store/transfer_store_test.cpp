// The transfer table over a real SQLite file.
#include "store/transfer_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace halcyra::store {
namespace {

namespace fs = std::filesystem;

class TransferStoreTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp writes the generated name over the X's in this buffer, so dir is taken from it only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "halcyra-transfers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(TransferStoreTest, KeepsRowsNewestFirstAndReplacesByIdAndRemovesTogether) {
  {
    // The inner scope closes this connection, so the rows checked below must have come back from
    // the file.
    Database db(dir / "halcyra.db");
    TransferStore store(db);
    store.put({"a", "phone-1", "sent", "pending", "a.txt", "", 0, 10, "2026-01-01T00:00:00Z", 1});
    // 1ull << 40 is 1099511627776, too big for 32 bits, so a total cut short on the way in or out
    // would show.
    store.put({"b", "phone-1", "received", "pending", "b.bin", "", 0, 1ull << 40,
               "2026-01-01T00:00:01Z", 2});
    store.put({"c", "phone-2", "sent", "pending", "c.txt", "", 0, 3, "2026-01-01T00:00:02Z", 3});
    // A status change replaces the row and keeps its place in the order.
    store.put({"a", "phone-1", "sent", "failed", "a (1).txt", "phone went away", 4, 10,
               "2026-01-01T00:00:05Z", 1});
  }
  Database db(dir / "halcyra.db");
  TransferStore store(db);
  auto rows = store.load();
  // Four puts leave three rows, because the second put of "a" updated the first. With sequences 3,
  // 2 and 1 the order is c, b, a, although "a" was written last.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "c");
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[1].total, 1ull << 40);
  EXPECT_EQ(rows[1].direction, "received");
  EXPECT_EQ(rows[2].id, "a");
  EXPECT_EQ(rows[2].status, "failed");
  EXPECT_EQ(rows[2].file_name, "a (1).txt");
  EXPECT_EQ(rows[2].error, "phone went away");
  EXPECT_EQ(rows[2].bytes, 4u);
  EXPECT_EQ(rows[2].synced_at, "2026-01-01T00:00:05Z");
  EXPECT_EQ(rows[2].sequence, 1);

  // The id without a row must not stop the other two from being deleted.
  store.remove({"a", "c", "unknown"});
  rows = store.load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "b");
}

}  // namespace
}  // namespace halcyra::store
