// tarnwick_prepare_db: gives the database that tarnwick_mcp would serve with
// the same arguments and environment the application's tables, when it has
// no tables at all (a missing file, which is created, or an empty one), so
// that a first run without the desktop application finds a usable store. A
// database that has tables is left as it is. Either way one line on standard
// error says which it was.
//   tarnwick_prepare_db [DB | --db DB | --db=DB] [other server arguments]
// Exit status: 0 when the database has tables, 2 when no database path is
// given (as the server), 1 when the database cannot be opened or read, or
// the tables cannot be made.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bin/application_schema.hpp"
#include "db/sqlite_access.hpp"
#include "system/db_path.hpp"

namespace {

int fail(const std::string& path, const char* message) {
  std::fprintf(stderr, "tarnwick_prepare_db: %s: %s\n", path.c_str(), message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto path = tarnwick::choose_db_path(args, std::getenv("TARNWICK_DB"));
  if (!path) {
    std::fputs(tarnwick::missing_db_path_message("tarnwick_prepare_db").c_str(), stderr);
    return 2;
  }
  // Opened as the server opens it, so that URIs and the engine's special
  // names mean here what they mean there.
  auto conn = tarnwick::db::open_connection(*path);
  if (!conn) {
    std::fprintf(stderr, "tarnwick_prepare_db: failed to open database at %s: %s\n", path->c_str(),
                 conn.error().c_str());
    return 1;
  }
  sqlite3* db = conn->get();

  auto count = tarnwick::db::Statement::prepare(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  if (!count) return fail(*path, count.error().c_str());
  if (auto row = count->first_row(); !row) return fail(*path, row.error().c_str());
  const auto tables = count->opt_int64(0);
  if (!tables) return fail(*path, tables.error().c_str());
  const bool has_tables = tables->value_or(0) > 0;
  if (has_tables) {
    std::fprintf(stderr, "tarnwick_prepare_db: %s has tables; left as it is\n", path->c_str());
    return 0;
  }

  // All of it or nothing: a schema half made would pass for a database with
  // tables on the next run.
  const std::string script = "BEGIN IMMEDIATE;\n" + std::string(tarnwick::kApplicationSchema) + "\nCOMMIT;";
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(*path, message.c_str());
  }
  std::fprintf(stderr, "tarnwick_prepare_db: gave %s the application's tables\n", path->c_str());
  return 0;
}
