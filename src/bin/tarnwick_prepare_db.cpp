// tarnwick_prepare_db: gives the database that tarnwick_mcp would serve with
// the same arguments and environment the application's tables, when it has
// no tables at all (a missing file, which is created, or an empty one), so
// that a first run without the desktop application finds a usable store. A
// database that has tables is left as it is. Either way one line on standard
// error says which it was.
//   tarnwick_prepare_db [DB | --db DB | --db=DB] [other server arguments]
// Exit status: 0 when the database has tables, 2 when no database path is
// given (as the server) or the path names no file (the empty path,
// ":memory:" and the URIs of such a database, "file::memory:" or
// "file:x?mode=memory", which the engine takes for a database gone when the
// program ends), 1 when the database cannot be opened or read, or the tables cannot
// be made.
#include <sqlite3.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/application_schema.hpp"
#include "db/sqlite_access.hpp"
#include "system/db_path.hpp"

namespace {

// `text` as it can stand inside one line: a tab, a carriage return and a
// line feed as \t, \r and \n, every other byte of a control character (C0,
// DEL, and the two bytes of a C1 control in UTF-8) as \x and two lower-case
// hexadecimal digits, and the backslash doubled so that the escapes read
// back one way. Everything else, other UTF-8 included, stays as it is.
std::string one_line(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      hex(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex(out, byte);
      hex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

// Writes "tarnwick_prepare_db: " and `text`, escaped as one line: the path
// can hold any byte, and the engine's messages may repeat it.
void say(const std::string& text) {
  std::fprintf(stderr, "tarnwick_prepare_db: %s\n", one_line(text).c_str());
}

int fail(const std::string& path, const std::string& message) {
  say(path + ": " + message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto path = tarnwick::choose_db_path(args, std::getenv("TARNWICK_DB"));
  if (!path) {
    std::fputs(
        "tarnwick_prepare_db: missing database path. Usage: tarnwick_prepare_db <path-to-tarnwick.db> | --db <path> | "
        "--db=<path>, or TARNWICK_DB=<path>\n",
        stderr);
    return 2;
  }
  // Tables given to a database that ends with this program would leave the
  // server, which opens its own, none: refused before anything is opened.
  if (path->empty() || *path == ":memory:") {
    say((path->empty() ? std::string("an empty path") : *path) +
        " names a temporary database, not a file: nothing to prepare");
    return 2;
  }
  // Opened as the server opens it, so that URIs and the engine's special
  // names mean here what they mean there. Its busy timeout is what lets a
  // second program started at the same moment wait for the first.
  auto conn = tarnwick::db::open_connection(*path);
  if (!conn) {
    say("failed to open database at " + *path + ": " + conn.error());
    return 1;
  }
  sqlite3* db = conn->get();
  // A URI can name such a database too. The engine knows which it opened:
  // it gives a database it keeps in no file no file name.
  if (const char* file = sqlite3_db_filename(db, "main"); file == nullptr || *file == '\0') {
    say(*path + " names a temporary database, not a file: nothing to prepare");
    return 2;
  }

  // The write lock is taken before the tables are counted and held until
  // they are made, so that of two programs on one new file the second waits
  // and then finds the first one's tables. Counting first and locking after
  // lets each wait for the other's lock until one gives up.
  if (auto begun = tarnwick::db::execute(db, "BEGIN IMMEDIATE"); !begun) return fail(*path, begun.error());
  const auto ended = [&](int status) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
  };
  const auto tables =
      tarnwick::db::query_one(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'",
                              [](const tarnwick::db::Statement& row) { return row.opt_int64(0); });
  if (!tables) return ended(fail(*path, tables.error()));
  // The count's statement is finalized: none is left to hold the file while
  // the transaction commits.
  assert(sqlite3_next_stmt(db, nullptr) == nullptr);
  if (tables->value_or(0) > 0) {
    say(*path + " has tables; left as it is");
    return ended(0);
  }

  // All of it or nothing: a schema half made would pass for a database with
  // tables on the next run.
  const std::string script = std::string(tarnwick::kApplicationSchema) + "\nCOMMIT;";
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    return ended(fail(*path, message));
  }
  say("gave " + *path + " the application's tables");
  return 0;
}
