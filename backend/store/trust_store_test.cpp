// The trust table over a real SQLite file, and what earlier versions left behind.
#include "store/trust_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace halcyra::store {
namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp fills in the X's in place, so dir is set from the buffer after the call.
    std::string tmpl = (fs::temp_directory_path() / "halcyra-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The database and trust file as the first version wrote them.
  void write_first_version(const nlohmann::json& file) {
    Database db(dir / "halcyra.db");
    // These tables lack device_type and protocol_version, so opening a TrustStore on them has to
    // add both columns. The connection closes when this function returns, before the test opens
    // its own.
    db.exec(
        "CREATE TABLE paired_devices (id TEXT PRIMARY KEY, device_name TEXT NOT NULL, "
        "certificate TEXT NOT NULL DEFAULT '', paired_at INTEGER NOT NULL);"
        "CREATE TABLE blocked_devices (id TEXT PRIMARY KEY, blocked_at INTEGER NOT NULL);"
        "INSERT INTO paired_devices VALUES ('phone-a', 'Pixel', 'PEM A', 100);"
        "INSERT INTO paired_devices VALUES ('phone-b', 'Galaxy', 'PEM B', 200);");
    std::ofstream(dir / "paired_versions.json") << file.dump(2);
  }
};

TEST_F(TrustStoreTest, KeepsEverythingTheTrustRestsOn) {
  {
    Database db(dir / "halcyra.db");
    TrustStore store(db);
    // The last field, 0, asks for the current time, while phone-2 below gives 1. So phone-2 sorts
    // first although it is added second.
    store.put({"phone-1", "Pixel 7", "phone", "PEM", 8, 0});
    store.put({"phone-2", "Tab", "tablet", "PEM2", 7, 1});
    store.block("phone-3");
    store.rename("phone-1", "Pixel 8");
  }
  // A second connection to the same file, so what follows was read back from disk.
  Database db(dir / "halcyra.db");
  TrustStore store(db);
  auto all = store.trusted();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "phone-2");  // the older pairing first
  EXPECT_EQ(all[1].device_name, "Pixel 8");
  EXPECT_EQ(all[1].device_type, "phone");
  EXPECT_EQ(all[1].certificate, "PEM");
  EXPECT_EQ(all[1].protocol_version, 8);
  EXPECT_GT(all[1].paired_at, 1);
  EXPECT_EQ(store.blocked(), std::set<std::string>{"phone-3"});
  // Pairing a blocked id unblocks it; removing a pairing keeps the others.
  store.put({"phone-3", "Back", "phone", "PEM3", 8, 0});
  EXPECT_TRUE(store.blocked().empty());
  store.remove("phone-2");
  // Three devices were paired by now; phone-1 and phone-3 remain.
  EXPECT_EQ(store.trusted().size(), 2u);
}

TEST_F(TrustStoreTest, FirstVersionDataIsBroughtOverOnceAndTheFileRemoved) {
  // The file and the table overlap only in phone-a: phone-b has a row but no entry, and stranger
  // has an entry but no row.
  write_first_version({{"trusted",
                        {{{"device_id", "phone-a"},
                          {"device_name", "Pixel"},
                          {"device_type", "phone"},
                          {"protocol_version", 8},
                          {"cert_pem", "PEM A"}},
                         // Not in the table, so not paired: not taken.
                         {{"device_id", "stranger"},
                          {"device_name", "X"},
                          {"device_type", "phone"},
                          {"protocol_version", 8},
                          {"cert_pem", "PEM X"}}}},
                       {"blocked", {"bad-phone"}}});
  Database db(dir / "halcyra.db");
  TrustStore store(db);
  store.migrate_file(dir / "paired_versions.json");
  EXPECT_FALSE(fs::exists(dir / "paired_versions.json"));
  auto all = store.trusted();
  // Still the two rows from the table; the entry for stranger updated nothing and added nothing.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "phone-a");
  EXPECT_EQ(all[0].device_type, "phone");
  EXPECT_EQ(all[0].protocol_version, 8);
  EXPECT_EQ(all[0].certificate, "PEM A");
  // The pairing time comes from the table's row, which the migration does not touch.
  EXPECT_EQ(all[0].paired_at, 100);
  // Paired before versions were kept: no version to hold it to.
  EXPECT_EQ(all[1].id, "phone-b");
  // With no entry in the file, phone-b keeps the default of the added column.
  EXPECT_EQ(all[1].protocol_version, 0);
  EXPECT_EQ(store.blocked(), std::set<std::string>{"bad-phone"});

  // Nothing left to bring over: a second start changes nothing.
  store.migrate_file(dir / "paired_versions.json");
  EXPECT_EQ(store.trusted().size(), 2u);
}

TEST_F(TrustStoreTest, AnUnreadableFileIsKeptAside) {
  // Called for its database rows; the trust file it writes is replaced on the next line.
  write_first_version({});
  std::ofstream(dir / "paired_versions.json", std::ios::trunc) << "{not json";
  Database db(dir / "halcyra.db");
  TrustStore store(db);
  store.migrate_file(dir / "paired_versions.json");
  EXPECT_FALSE(fs::exists(dir / "paired_versions.json"));
  // The text is kept under the new name rather than deleted.
  EXPECT_TRUE(fs::exists(dir / "paired_versions.json.broken"));
  // The pairings are in the database, so losing the file's extra details does not unpair a device.
  EXPECT_EQ(store.trusted().size(), 2u);
}

}  // namespace
}  // namespace halcyra::store
