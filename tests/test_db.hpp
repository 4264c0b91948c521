// Temporary SQLite databases for unit tests: a file in a fresh directory,
// opened the way start-up opens the real one, with or without the fixture
// schema.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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
// when there is no row): a quick look at what a table holds.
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

}  // namespace tarnwick::test_db
