/*
 * Keeps paired devices and blocked ids in two SQLite tables, and takes over what an older JSON
 * file knew about them. The constructor creates the tables and adds missing columns, so it must
 * succeed before the other calls. Changes that belong together, such as pairing and unblocking,
 * share one transaction. The migration only fills gaps in existing pairings and deletes the file
 * after its transaction has committed.
 */
#include "store/trust_store.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/bounded_json.h"
#include "common/log.h"

namespace halcyra::store {

namespace {

// The first version's tables; columns added since are listed in kAddedColumns, so a database
// written by any version opens.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
  id TEXT PRIMARY KEY,
  device_name TEXT NOT NULL,
  certificate TEXT NOT NULL DEFAULT '',
  paired_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blocked_devices (
  id TEXT PRIMARY KEY,
  blocked_at INTEGER NOT NULL
);
)sql";

struct AddedColumn {
  const char* name;
  const char* definition;
};
// SQLite accepts a NOT NULL column on an existing table only with a non-null default. Older rows
// get '' and 0, which stand for "not known" and which migrate_file may later fill in.
constexpr AddedColumn kAddedColumns[] = {
    {"device_type", "ALTER TABLE paired_devices ADD COLUMN device_type TEXT NOT NULL DEFAULT ''"},
    {"protocol_version",
     "ALTER TABLE paired_devices ADD COLUMN protocol_version INTEGER NOT NULL DEFAULT 0"},
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nothing is returned when the file cannot be opened, as when it is missing; an empty file gives
// empty text instead.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// BEGIN ... COMMIT, rolled back when the body throws.
template <typename Body>
void in_transaction(Database& db, Body body) {
  // Takes the write lock at once, so a database locked by another writer fails here, before the
  // body has run. SQLite does not nest BEGIN, so the body must not start a transaction of its own.
  db.exec("BEGIN IMMEDIATE");
  try {
    body();
    db.exec("COMMIT");
  } catch (...) {
    // SQLite may already have rolled back by itself, which makes this ROLLBACK fail; the body's
    // error is the one to pass on.
    try {
      db.exec("ROLLBACK");
    } catch (const DatabaseError&) {
    }
    throw;
  }
}

}  // namespace

TrustStore::TrustStore(Database& db) : db_(db) {
  db_.exec(kSchema);
  std::set<std::string> columns;
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the real columns are read
  // here; field 1 of each row is the column name. A new database takes the same path, since
  // kSchema lacks the added columns too.
  auto info = db_.prepare("PRAGMA table_info(paired_devices)");
  while (info.step()) columns.insert(info.column_text(1));
  for (const auto& c : kAddedColumns) {
    if (!columns.count(c.name)) db_.exec(c.definition);
  }
}

std::vector<TrustedDevice> TrustStore::trusted() {
  std::vector<TrustedDevice> out;
  // The columns are in the order of TrustedDevice's fields, which are filled by position below.
  // Pairings of the same second keep their order of insertion.
  auto s = db_.prepare(
      "SELECT id, device_name, device_type, certificate, protocol_version, paired_at "
      "FROM paired_devices ORDER BY paired_at, rowid");
  while (s.step()) {
    out.push_back(TrustedDevice{s.column_text(0), s.column_text(1), s.column_text(2),
                                s.column_text(3), static_cast<int>(s.column_int(4)),
                                s.column_int(5)});
  }
  return out;
}

std::set<std::string> TrustStore::blocked() {
  std::set<std::string> out;
  auto s = db_.prepare("SELECT id FROM blocked_devices");
  while (s.step()) out.insert(s.column_text(0));
  return out;
}

void TrustStore::put(const TrustedDevice& d) {
  // One transaction, so a failure cannot leave the device paired and still blocked.
  in_transaction(db_, [&] {
    // paired_at is missing from the update list on purpose: pairing again refreshes name, type,
    // certificate and version but keeps the first time.
    auto s = db_.prepare(
        "INSERT INTO paired_devices "
        "(id, device_name, device_type, certificate, protocol_version, paired_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
        "device_name = excluded.device_name, device_type = excluded.device_type, "
        "certificate = excluded.certificate, protocol_version = excluded.protocol_version");
    s.bind(1, d.id).bind(2, d.device_name).bind(3, d.device_type).bind(4, d.certificate);
    s.bind(5, std::int64_t{d.protocol_version});
    // A paired_at of 0 means the caller has no time to give, and the current one is stored.
    s.bind(6, d.paired_at ? d.paired_at : now_seconds());
    s.run();
    auto u = db_.prepare("DELETE FROM blocked_devices WHERE id = ?1");
    u.bind(1, d.id).run();
  });
}

void TrustStore::remove(const std::string& id) {
  auto s = db_.prepare("DELETE FROM paired_devices WHERE id = ?1");
  s.bind(1, id).run();
}

void TrustStore::rename(const std::string& id, const std::string& device_name) {
  // An id that is not paired matches no row, and nothing happens.
  auto s = db_.prepare("UPDATE paired_devices SET device_name = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, device_name).run();
}

void TrustStore::block(const std::string& id) {
  // Blocking an id again renews its time. The pairing row, if there is one, is left alone.
  auto s = db_.prepare("INSERT OR REPLACE INTO blocked_devices (id, blocked_at) VALUES (?1, ?2)");
  s.bind(1, id).bind(2, now_seconds()).run();
}

void TrustStore::migrate_file(const std::filesystem::path& file) {
  auto text = read_whole(file);
  if (!text) return;
  auto j = parse_bounded_json(*text);
  std::error_code ec;
  // Text that does not parse and JSON that is not an object are treated alike: the file is moved
  // aside, so the next start does not meet it again.
  if (!j || !j->is_object()) {
    auto aside = file;
    aside += ".broken";
    std::filesystem::rename(file, aside, ec);
    log::warning("trust", file.string(), " is unreadable; kept as ", aside.string());
    return;
  }
  std::size_t taken = 0;
  // If this throws, the file is still there and the next start tries again. Running it twice does
  // no harm: versions only rise, a known type is kept and existing blocks are ignored.
  in_transaction(db_, [&] {
    if (auto it = j->find("trusted"); it != j->end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) continue;
        auto id = p.value("device_id", std::string());
        auto version = p.value("protocol_version", 0);
        auto type = p.value("device_type", std::string());
        if (id.empty()) continue;
        // Only what the table does not know yet; the pinned certificate stays the table's.
        auto s = db_.prepare(
            "UPDATE paired_devices SET protocol_version = max(protocol_version, ?2), "
            "device_type = CASE WHEN device_type = '' THEN ?3 ELSE device_type END WHERE id = ?1");
        // A stored version 0 with 8 in the file becomes 8, while a stored 8 with 7 in the file
        // stays 8.
        s.bind(1, id).bind(2, std::int64_t{version}).bind(3, type).run();
        // An UPDATE that matches no row still succeeds, so this lookup tells whether the device is
        // paired. The count includes pairings that already had these values.
        auto check = db_.prepare("SELECT 1 FROM paired_devices WHERE id = ?1");
        check.bind(1, id);
        if (check.step()) ++taken;
      }
    }
    if (auto it = j->find("blocked"); it != j->end() && it->is_array()) {
      for (const auto& b : *it) {
        if (!b.is_string() || b.get_ref<const std::string&>().empty()) continue;
        // An id that is already blocked keeps its earlier time.
        auto s =
            db_.prepare("INSERT OR IGNORE INTO blocked_devices (id, blocked_at) VALUES (?1, ?2)");
        s.bind(1, b.get_ref<const std::string&>()).bind(2, now_seconds()).run();
      }
    }
  });
  // Only after the commit, so the file's data is in the database before the file goes. A failed
  // removal is just logged, and the next start reads the file again.
  std::filesystem::remove(file, ec);
  if (ec) {
    log::warning("trust", "cannot remove ", file.string(), ": ", ec.message());
  }
  log::info("trust", "moved ", taken, " paired device(s) from ", file.filename().string(),
            " into the database");
}

}  // namespace halcyra::store
