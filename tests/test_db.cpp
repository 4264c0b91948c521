// The test databases' part that reports its failures to the test framework.
#include "test_db.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnwick::test_db {

// The file is read as raw bytes. If it cannot be opened or read, a non-fatal test failure is
// added, and whatever text was gathered, possibly none, is still returned.
std::string fixture_schema() {
  std::ifstream in(TARNWICK_SCHEMA_SQL, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) ADD_FAILURE() << "cannot read " << TARNWICK_SCHEMA_SQL;
  return text.str();
}

sqlite3* open(const std::filesystem::path& file, bool with_schema) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    // SQLite can hand back a handle even when opening fails, so it is closed here before nullptr
    // goes back to the caller.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Durability is no concern of a test database, speed is.
  exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF;");
  // The whole schema runs inside one transaction, so the tables load together. A failing statement
  // is reported through exec.
  if (with_schema) exec(db, "BEGIN;" + fixture_schema() + "COMMIT;");
  return db;
}

void exec(sqlite3* db, std::string_view sql) {
  if (const std::optional<std::string> error = run_sql(db, sql))
    ADD_FAILURE() << "SQL failed: " << *error << "\n" << sql;
}

std::string scalar(sqlite3* db, std::string_view sql) {
  const std::expected<Rows, std::string> rows = query_rows(db, sql);
  if (!rows) {
    ADD_FAILURE() << "SQL failed: " << rows.error() << "\n" << sql;
    return {};
  }
  // A query with no rows gives "" rather than a failure. Only the first cell of the first row is
  // read.
  return rows->empty() ? std::string() : rows->front().front();
}

FixtureStore::FixtureStore(bool with_schema) {
  const std::filesystem::path file = dir / "tarnwick.db";
  raw = open(file, with_schema);
  // The store and `raw` use the same handle, wrapped here in a db::Connection. `file` is passed
  // along so the path can be opened again.
  store = std::make_unique<SqliteStorage>(db::Connection(raw), file.string());
}

}  // namespace tarnwick::test_db
