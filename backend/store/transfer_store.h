// File transfers kept in the SQLite store, so the transfer list outlives the service: one row
// per transfer the list shows, with the fields the page reads.
//
// Only the file transfer registry reads and writes it: everything once at start, then a row when
// a transfer begins, changes status or name, and leaves the list. Progress ticks are not
// written, so a transfer's byte count is stored when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/database.h"

namespace halcyra::store {

struct TransferRecord {
  std::string id;
  std::string device_id;
  std::string direction;  // "sent" or "received"
  std::string status;     // "pending", "delivered", "failed", "cancelled"
  std::string file_name;
  std::string error;  // empty when none
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::string synced_at;  // ISO 8601, as the page shows it
  // Order of creation, larger is newer; the registry hands these out.
  std::int64_t sequence = 0;
};

class TransferStore {
 public:
  // Creates the table when the database has none yet.
  explicit TransferStore(Database& db);

  // Every kept transfer, newest first.
  std::vector<TransferRecord> load();
  // Adds the transfer or replaces the row with its id.
  void put(const TransferRecord& record);
  // Deletes the rows with these ids, all or none.
  void remove(const std::vector<std::string>& ids);

 private:
  Database& db_;
};

}  // namespace halcyra::store
