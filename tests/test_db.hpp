// Test databases: temporary SQLite files for unit tests, opened the way
// start-up opens the real one, with or without the fixture schema; and
// connections of a check's own to a database that something else writes.
// The first part reports its failures to the test framework
// (test_db.cpp); the second does without one (test_db_sql.cpp), so that
// the allocation-failure sweep checks its stores with it too.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/sqlite_storage.hpp"
#include "temp_dir.hpp"

namespace tarnwick::test_db {

// The text of tests/fixtures/schema.sql.
[[nodiscard]] std::string fixture_schema();

// Opens (creating) `file` with foreign keys on and a 5-second busy timeout,
// loading the fixture schema when `with_schema`. Fails the test and gives
// nullptr when that does not work.
[[nodiscard]] sqlite3* open(const std::filesystem::path& file, bool with_schema = true);

// Runs SQL (any number of statements); a failure fails the test with the
// engine's message.
void exec(sqlite3* db, std::string_view sql);

// One query's first column of the first row as text ("NULL" for NULL, ""
// when there is no row): a quick look at what a table holds. A query that
// fails fails the test.
[[nodiscard]] std::string scalar(sqlite3* db, std::string_view sql);

// A store over a fresh database file in its own temporary directory, with
// the file's path to open it again by. `raw` is the store's own connection,
// for planting rows and looking at them; the tests are single-threaded, so
// using it between operations is safe. The store closes it (and `raw` then
// dangles) only after a rollback that failed or a write refused as
// read-only; the tests that provoke those make stores of their own.
struct FixtureStore {
  explicit FixtureStore(bool with_schema = true);
  FixtureStore(const FixtureStore&) = delete;
  FixtureStore& operator=(const FixtureStore&) = delete;

  // Declared first, so that it is removed after the store has closed its
  // connection.
  test_support::TempDir dir;
  sqlite3* raw = nullptr;
  std::unique_ptr<SqliteStorage> store;
};

// Runs SQL (any number of statements) on `db`: the engine's message when it
// fails, nothing when it ran.
[[nodiscard]] std::optional<std::string> run_sql(sqlite3* db, std::string_view sql);

// Every row of a query, each cell as text ("NULL" for NULL).
using Rows = std::vector<std::vector<std::string>>;

// Every row of one query on `db`, with `params` bound as texts to ?1, ?2,
// ...; the engine's message when it fails.
[[nodiscard]] std::expected<Rows, std::string> query_rows(sqlite3* db, std::string_view sql,
                                                          const std::vector<std::string>& params = {});

// A connection of a check's own to a database file, opened with `flags`
// alone (no busy timeout: a lock held elsewhere shows at once), closed when
// it goes. Every statement on one that could not be opened fails with
// "cannot open the database".
class Database {
 public:
  explicit Database(const std::filesystem::path& file, int flags = SQLITE_OPEN_READWRITE);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // As run_sql.
  [[nodiscard]] std::optional<std::string> exec(std::string_view sql);
  // As query_rows.
  [[nodiscard]] std::expected<Rows, std::string> rows(std::string_view sql,
                                                      const std::vector<std::string>& params = {});

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tarnwick::test_db
