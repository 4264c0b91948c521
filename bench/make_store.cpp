// Builds a recipe store for the benchmark: a new SQLite file with the
// application's schema (the fixture schema.sql) and N recipes, each with two
// commands and two variables; one recipe in ten also has a user override row
// (a changed title), so that reads go through the merge as they do on a
// user's store. The content is deterministic: the same N gives the same file.
// Everything is inserted in one transaction.
//
// Usage: make_store SCHEMA_SQL OUT_DB N

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "make_store: %s\n", message.c_str());
  std::exit(1);
}

// SQLite reports success in three codes: sqlite3_step returns SQLITE_DONE when an insert
// completes, and SQLITE_ROW is also taken as success. Any other code ends the process with status
// 1 and the connection's last error message.
void check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// splitmix64: a small deterministic generator for the identifiers.
struct Random {
  std::uint64_t state;
  // Each call advances the state by a fixed step and mixes it, so the whole output sequence
  // depends only on the starting state.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A version 4 UUID in its lower-case text form.
  std::string uuid() {
    std::uint64_t hi = next();
    std::uint64_t lo = next();
    // Forces the version nibble (the top nibble of the third group) to 4, and below forces the two
    // top bits of lo to binary 10 for the variant.
    hi = (hi & ~0xf000ULL) | 0x4000ULL;
    lo = (lo & ~(0xcULL << 60)) | (0x8ULL << 60);
    // 36 characters plus the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return text;
  }
};

// Owns one prepared statement that is reused for every row: bind parameters, then call run.
class Statement {
 public:
  // A length of -1 makes SQLite read the SQL up to its NUL, and the SQL text itself serves as the
  // error label.
  Statement(sqlite3* db, const char* sql) : db_(db) { check(db, sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), sql); }
  ~Statement() { sqlite3_finalize(stmt_); }
  // Copying is deleted because two copies would both finalize the same statement.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as the string built for
    // the technology may be destroyed right after the bind.
    check(db_, sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT), "bind");
  }
  void null(int index) { check(db_, sqlite3_bind_null(stmt_, index), "bind"); }
  void integer(int index, std::int64_t value) { check(db_, sqlite3_bind_int64(stmt_, index, value), "bind"); }
  void run() {
    check(db_, sqlite3_step(stmt_), "insert");
    // Resetting and clearing the bindings readies the statement for the next row, and any
    // parameter left unbound in that row is inserted as NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Indexed by i modulo the size, so recipe 9 is titled "Compress old logs 9". One entry is not
// ASCII, so non-ASCII UTF-8 text is in the store.
constexpr std::array<std::string_view, 8> kTitles = {
    "List listening ports", "Compress old logs",       "Show container status", "Rebase feature branch",
    "Tail service journal", "Überprüfe Festplatten",   "Find large files",      "Rotate access keys",
};
constexpr std::array<std::string_view, 6> kTechnologies = {"shell", "docker", "git", "kubernetes", "python", "systemd"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: make_store SCHEMA_SQL OUT_DB N");
  const std::filesystem::path schema_path = argv[1];
  const std::filesystem::path out = argv[2];
  char* end = nullptr;
  const long long count = std::strtoll(argv[3], &end, 10);
  // Refuses an empty argument, trailing characters such as "10x", and negative values.
  if (*argv[3] == '\0' || *end != '\0' || count < 0) die("N must be a non-negative integer");

  std::ifstream schema_in(schema_path, std::ios::binary);
  if (!schema_in) die("cannot read " + schema_path.string());
  const std::string schema((std::istreambuf_iterator<char>(schema_in)), std::istreambuf_iterator<char>());

  std::error_code ignored;
  // Removing any previous file means the schema runs on an empty database. A missing file only
  // sets the ignored error code.
  std::filesystem::remove(out, ignored);
  sqlite3* db = nullptr;
  if (sqlite3_open(out.c_str(), &db) != SQLITE_OK) die("cannot open " + out.string());
  // sqlite3_exec runs every statement in the schema text in turn.
  check(db, sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), "schema");
  check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  {
    // The statements live in this block so that they are finalized before COMMIT and
    // sqlite3_close.
    Statement recipe(db,
                     "INSERT INTO immutable_recipes (id, title, technology, description, syntax, is_favorite, "
                     "sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement command(db,
                      "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, shell, "
                      "working_directory, order_index) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    Statement variable(db,
                       "INSERT INTO immutable_recipe_variables (id, recipe_id, name, label, var_type, "
                       "default_value, options, required, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    Statement override_row(db,
                           "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, title, updated_at) "
                           "VALUES (?1, ?2, ?3, '2026-01-02T03:04:05+00:00')");
    // The seed depends on N, so stores of different sizes get different identifiers from the first
    // recipe on.
    Random random{static_cast<std::uint64_t>(count) * 2654435761ULL + 17};
    for (long long i = 0; i < count; ++i) {
      // Identifiers are drawn in a fixed order: the recipe, two commands, two variables, then the
      // override if there is one. Any change to that order changes every later id.
      const std::string id = random.uuid();
      const std::string number = std::to_string(i);
      const std::string title = std::string(kTitles[i % kTitles.size()]) + " " + number;
      recipe.text(1, id);
      recipe.text(2, title);
      // Recipe 6 has no technology, while recipe 7 gets kTechnologies[1], "docker".
      if (i % 7 == 6) {
        recipe.null(3);
      } else {
        recipe.text(3, std::string(kTechnologies[i % kTechnologies.size()]));
      }
      // Recipes 4, 9, 14 and so on have no description.
      if (i % 5 == 4) {
        recipe.null(4);
      } else {
        recipe.text(4, "Recipe " + number + " of the benchmark store: runs two commands against service svc-" +
                           number + " with the chosen mode.");
      }
      recipe.text(5, "tool <target> --mode <mode>");
      // Recipes 0, 11, 22 and so on are favorites.
      recipe.integer(6, i % 11 == 0 ? 1 : 0);
      // Spreads sort orders over 0 to 999 with repeats; for example, recipe 1 gets 7919 % 1000 =
      // 919.
      recipe.integer(7, (i * 7919) % 1000);
      recipe.run();

      const std::string commands[2] = {"docker ps --filter name=svc-" + number + " --format '{{.Status}}'",
                                       "journalctl -u svc-" + number + " --since today | tail -n 50"};
      for (int c = 0; c < 2; ++c) {
        command.text(1, random.uuid());
        command.text(2, id);
        command.text(3, commands[c]);
        command.text(4, "default");
        // Only the second command, order_index 1, has a working directory.
        if (c == 0) {
          command.null(5);
        } else {
          command.text(5, "/var/log");
        }
        command.integer(6, c);
        command.run();
      }

      variable.text(1, random.uuid());
      variable.text(2, id);
      variable.text(3, "target");
      variable.text(4, "Target service");
      variable.text(5, "text");
      variable.text(6, "svc-" + number);
      // The first variable is a required text field whose default names the recipe's service. The
      // second is an optional select with a JSON array of options.
      variable.null(7);
      variable.integer(8, 1);
      variable.integer(9, 0);
      variable.run();
      variable.text(1, random.uuid());
      variable.text(2, id);
      variable.text(3, "mode");
      variable.null(4);
      variable.text(5, "select");
      variable.text(6, "fast");
      variable.text(7, "[\"fast\",\"safe\"]");
      variable.integer(8, 0);
      variable.integer(9, 1);
      variable.run();

      // Recipes 3, 13, 23 and so on get an override that changes only the title.
      if (i % 10 == 3) {
        override_row.text(1, random.uuid());
        override_row.text(2, id);
        override_row.text(3, title + " (edited)");
        override_row.run();
      }
    }
  }
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(db);
  return 0;
}
