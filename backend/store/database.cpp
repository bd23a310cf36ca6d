/*
 * Opens one SQLite file with owner-only permissions and turns SQLite's result codes into
 * DatabaseError. A Statement is prepared from the Database, bound, stepped and read by column, and
 * finalized when it goes out of scope. It uses the connection's raw handle, so it must not outlive
 * the Database.
 */
#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace halcyra::store {

namespace fs = std::filesystem;

Database::Database(const fs::path& file) {
  // The mode given here counts only when the file is created, so fchmod repeats it for a file that
  // already exists. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic
  // link.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw DatabaseError("cannot open " + file.string() + ": " + std::strerror(errno));
  bool restricted = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!restricted) throw DatabaseError("cannot restrict " + file.string());
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message has to be copied
    // before the handle is closed; a null handle means there was no memory for one.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError("cannot open database " + file.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 2000);
  // SQLite keeps this setting per connection, not in the file, so it is needed at each open.
  exec("PRAGMA foreign_keys = ON");
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs terminated text, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DatabaseError(msg);
  }
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(db));
}

// Finalizing null does nothing, which is why the move constructor clears the source's pointer.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before
  // step().
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db_));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DatabaseError(sqlite3_errmsg(db_));
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  // Asked for after the text, since fetching the text may convert the value and change its length.
  // SQL NULL gives a null pointer and ends as an empty string.
  int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

}  // namespace halcyra::store
