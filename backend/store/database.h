// Thin RAII wrapper over one SQLite file, shared by the device model and the
// feature areas (each creates its own tables with CREATE TABLE IF NOT EXISTS).
//
// The file lives under $XDG_DATA_HOME/halcyra/ (directory 0700, file 0600).
// Use only from the service's io_context thread. Values always go through
// bound parameters, never into the SQL text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace halcyra::store {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement;

class Database {
 public:
  // Opens (creating owner-only) the file; throws DatabaseError.
  explicit Database(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL without parameters (schema statements).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are 1-based, like SQLite's.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // True while a row is available; false when done. Throws DatabaseError.
  bool step();
  // Runs to completion (for INSERT/UPDATE/DELETE).
  void run();

  std::string column_text(int index) const;
  std::int64_t column_int(int index) const;
  bool column_is_null(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace halcyra::store
