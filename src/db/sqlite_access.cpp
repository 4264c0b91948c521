/*
 * Wraps the SQLite C API: opening a connection, preparing and owning statements, binding,
 * stepping, and reading columns with checks on storage class, UTF-8 and integer range, each
 * failure returned as a message. A bind failure is stored on the statement and returned by the
 * next step, so a run of binds needs no checks between them. A thread-local remembers the
 * connection whose step last failed as read-only, for failed_read_only to test until
 * forget_read_only_failure clears it. Text readers return views into the current row, valid until
 * the next step; text and opt_text copy them.
 */
#include "db/sqlite_access.hpp"

#include <limits>
#include <utility>

#include "text/unicode.hpp"

namespace tarnwick::db {
namespace {

// Any code outside the four named classes, in practice SQLITE_NULL, reads "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Set by a read-only step failure and cleared only by forget_read_only_failure; a later successful
// step leaves it in place.
thread_local const sqlite3* t_read_only_failure = nullptr;

}  // namespace

void forget_read_only_failure() noexcept { t_read_only_failure = nullptr; }

// A null db never matches, even though null is the variable's cleared value.
bool failed_read_only(const sqlite3* db) noexcept { return db != nullptr && t_read_only_failure == db; }

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = text::first_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(fault->valid_bytes) + " bytes from index " +
         std::to_string(fault->index);
}

Result<Connection> open_connection(const std::string& path) {
  sqlite3* conn = nullptr;
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // Read-write, created if missing, URI filenames allowed, and no per-connection mutex, so one
  // connection must not be used from two threads at once.
  const int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  // Wrapped before any check, so a handle returned alongside a failure code still has an owner on
  // every return path.
  Connection opened(conn);
  // The mask reduces an extended code to its primary code. Out of memory is reported without the
  // path, since the handle may be null.
  if ((rc & 0xFF) == SQLITE_NOMEM) return std::unexpected(std::string(sqlite3_errstr(SQLITE_NOMEM)));
  if (rc != SQLITE_OK) {
    std::string message = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    return std::unexpected(message + ": " + path);
  }
  // The `& 0xFF` masks in this file reduce these extended codes to their primary code.
  sqlite3_extended_result_codes(conn, 1);
  // A file that is not a database fails here, and the store reports that on
  // its first call; a connection without foreign keys would be set up wrong.
  if ((sqlite3_exec(conn, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr) & 0xFF) == SQLITE_NOMEM) {
    return std::unexpected(std::string(sqlite3_errstr(SQLITE_NOMEM)));
  }
  // Waits up to kBusyTimeoutMs on a locked database before a call fails as busy.
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  return opened;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed explicitly, so sql need not be null-terminated. With no tail pointer, any
  // SQL after the first statement is ignored.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    std::string message = sqlite3_errmsg(db);
    // The offset is -1 when the error has no position, and then the SQL is left out of the
    // message.
    const int offset = sqlite3_error_offset(db);
    if (offset >= 0) message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
    return std::unexpected(std::move(message));
  }
  // Empty or comment-only SQL prepares without error but yields no statement; rejecting it means
  // every Statement holds one.
  if (stmt == nullptr) return std::unexpected("statement holds no SQL: " + std::string(sql));
  return Statement(db, stmt);
}

// The moved-from statement is left null, and finalizing null does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Only the first bind failure is kept, and it is never cleared.
void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so `value` may die after the call.
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_unowned(int index, std::string_view value) {
  // SQLITE_STATIC uses the bytes in place, so the caller must keep them alive and unchanged while
  // the statement can run.
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::bind_int64(int index, std::int64_t value) { check_bind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  // A stored bind failure stops every later step before the engine runs.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if ((rc & 0xFF) == SQLITE_READONLY) t_read_only_failure = db_;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

Result<void> Statement::run() {
  // Steps until done and discards the rows; the first failure is returned.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

Result<void> Statement::first_row() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Only one row is stepped, and having none is the kNoRows failure.
  if (!*row) return std::unexpected(kNoRows);
  return {};
}

std::string Statement::type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, index)) +
         " at index: " + std::to_string(index) + ", name: " + (name ? name : "");
}

Result<std::string_view> Statement::text_of_type(int index, int type) const {
  // Only the TEXT storage class is accepted; a number is not converted to text.
  if (type != SQLITE_TEXT) return std::unexpected(type_error(index));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The engine may need memory to hand out a text; without it the text
  // comes back null, which must not read as the empty text.
  if (data == nullptr && (sqlite3_errcode(db_) & 0xFF) == SQLITE_NOMEM) {
    return std::unexpected(std::string(sqlite3_errstr(SQLITE_NOMEM)));
  }
  if (data == nullptr) return std::string_view();
  // sqlite3_column_bytes is called after sqlite3_column_text so the length matches the text
  // returned.
  const std::string_view value(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (auto fault = utf8_error(value)) {
    return std::unexpected("Conversion error from type Text at index: " + std::to_string(index) + ", " + *fault);
  }
  return value;
}

Result<std::string_view> Statement::text_view(int index) const {
  return text_of_type(index, sqlite3_column_type(stmt_, index));
}

Result<std::optional<std::string_view>> Statement::opt_text_view(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  // NULL reads as absent, and any other non-text class still fails.
  if (type == SQLITE_NULL) return std::nullopt;
  return text_of_type(index, type);
}

Result<std::string> Statement::text(int index) const {
  auto value = text_view(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::string(*value);
}

Result<std::optional<std::string>> Statement::opt_text(int index) const {
  auto value = opt_text_view(index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return std::optional<std::string>(std::string(**value));
}

Result<std::int64_t> Statement::int64_of(int index) const {
  // Only the INTEGER storage class is accepted; a REAL such as 1.0 fails.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::int32_t> Statement::int32(int index) const {
  auto value = int64_of(index);
  if (!value) return std::unexpected(std::move(value.error()));
  // 3000000000 fails here, while -2147483648 passes.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected("Integer " + std::to_string(*value) + " out of range at index " + std::to_string(index));
  }
  return static_cast<std::int32_t>(*value);
}

Result<std::optional<std::int32_t>> Statement::opt_int32(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return int32(index);
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return int64_of(index);
}

Result<bool> Statement::boolean(int index) const {
  // Any non-zero value reads true, so 2 is true; 4294967296 fails as out of range instead.
  auto value = int32(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

}  // namespace tarnwick::db
