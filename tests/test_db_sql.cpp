// The test databases' part that needs no test framework.
#include "test_db.hpp"

namespace tarnwick::test_db {

namespace {

// Every helper gives this message for a null connection. A Database whose open failed therefore
// answers each statement with the same text.
constexpr std::string_view kNotOpen = "cannot open the database";

}  // namespace

std::optional<std::string> run_sql(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return std::string(kNotOpen);
  char* message = nullptr;
  // The text is copied because sqlite3_exec needs a NUL-terminated string, and a string_view need
  // not end in one. Statements run in turn until one fails.
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  // Prefers the message sqlite3_exec allocated and falls back to the connection's last error. The
  // allocated one is freed after copying.
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return text;
}

Database::Database(const std::filesystem::path& file, int flags) {
  // On failure db_ is left null, so later statements get kNotOpen instead of touching a
  // half-opened handle. The handle SQLite may still return is closed first.
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

// sqlite3_close accepts null, so destroying a Database that never opened does nothing.
Database::~Database() { sqlite3_close(db_); }

std::optional<std::string> Database::exec(std::string_view sql) { return run_sql(db_, sql); }

std::expected<Rows, std::string> Database::rows(std::string_view sql, const std::vector<std::string>& params) {
  return query_rows(db_, sql, params);
}

std::expected<Rows, std::string> query_rows(sqlite3* db, std::string_view sql, const std::vector<std::string>& params) {
  if (db == nullptr) return std::unexpected(std::string(kNotOpen));
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is prepared. Parameters are bound 1-based as transient
  // copies, so `params` is not needed after binding.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  Rows out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      // Each cell is read as text, and a NULL cell becomes the string "NULL".
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out.push_back(std::move(row));
  }
  std::expected<Rows, std::string> result = std::move(out);
  // Any step result other than SQLITE_DONE throws away the rows read so far and returns the
  // engine's message instead. The statement is finalized on both paths.
  if (rc != SQLITE_DONE) result = std::unexpected(std::string(sqlite3_errmsg(db)));
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace tarnwick::test_db
