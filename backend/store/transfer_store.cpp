/*
 * Keeps transfer records in one SQLite table and turns them into rows and back. The constructor
 * creates the table, so the other calls can rely on it. Writing is an upsert keyed by id, loading
 * sorts by the sequence number stored with each row, and removal deletes a list of ids in one
 * transaction.
 */
#include "store/transfer_store.h"

namespace halcyra::store {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS file_transfers (
  id TEXT PRIMARY KEY,
  sequence INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  status TEXT NOT NULL,
  file_name TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  bytes_transferred INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  synced_at TEXT NOT NULL
);
)sql";

// SQLite keeps signed 64-bit integers; byte counts never come near the sign bit.
std::int64_t to_column(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// A negative column reads as 0; cast directly, -1 would become 18446744073709551615 bytes.
std::uint64_t from_column(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

TransferStore::TransferStore(Database& db) : db_(db) { db_.exec(kSchema); }

std::vector<TransferRecord> TransferStore::load() {
  std::vector<TransferRecord> out;
  // The column_ calls below go by position in this list, so the two must change together; sequence
  // comes last, at index 9. Rows with equal sequence fall back to rowid, the later insert first.
  auto s = db_.prepare(
      "SELECT id, device_id, direction, status, file_name, error, bytes_transferred, "
      "total_bytes, synced_at, sequence FROM file_transfers ORDER BY sequence DESC, rowid DESC");
  while (s.step()) {
    TransferRecord r;
    r.id = s.column_text(0);
    r.device_id = s.column_text(1);
    r.direction = s.column_text(2);
    r.status = s.column_text(3);
    r.file_name = s.column_text(4);
    r.error = s.column_text(5);
    r.bytes = from_column(s.column_int(6));
    r.total = from_column(s.column_int(7));
    r.synced_at = s.column_text(8);
    r.sequence = s.column_int(9);
    out.push_back(std::move(r));
  }
  return out;
}

void TransferStore::put(const TransferRecord& r) {
  // On a known id only the columns named after DO UPDATE change. The sequence, device_id and
  // direction of the first insert stay, even if the record passed in has others, so an update
  // cannot move a transfer in the list.
  auto s = db_.prepare(
      "INSERT INTO file_transfers (id, sequence, device_id, direction, status, file_name, error, "
      "bytes_transferred, total_bytes, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, file_name = excluded.file_name, "
      "error = excluded.error, bytes_transferred = excluded.bytes_transferred, "
      "total_bytes = excluded.total_bytes, synced_at = excluded.synced_at");
  s.bind(1, r.id).bind(2, r.sequence).bind(3, r.device_id).bind(4, r.direction);
  s.bind(5, r.status).bind(6, r.file_name).bind(7, r.error).bind(8, to_column(r.bytes));
  s.bind(9, to_column(r.total)).bind(10, r.synced_at);
  s.run();
}

void TransferStore::remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // One transaction: clearing a long list costs one write to disk, not one per row.
  db_.exec("BEGIN IMMEDIATE");
  // A failed delete or commit undoes the whole batch. An error from ROLLBACK itself is dropped so
  // that the caller gets the first one.
  try {
    for (const auto& id : ids) {
      // An id without a row deletes nothing and is not an error.
      auto s = db_.prepare("DELETE FROM file_transfers WHERE id = ?1");
      s.bind(1, id).run();
    }
    db_.exec("COMMIT");
  } catch (...) {
    try {
      db_.exec("ROLLBACK");
    } catch (const DatabaseError&) {
    }
    throw;
  }
}

}  // namespace halcyra::store
