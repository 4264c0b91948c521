// A small access layer over the SQLite C API: opening the connection,
// prepared statements with numbered parameters, typed column reads,
// transactions, and the error texts that reach clients when a store
// operation fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

namespace tarnwick::db {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr const char* kNoRows = "Query returned no rows";

// The desktop application may have the file open and write to it. A
// statement that meets its lock waits up to this long, then fails with
// "database is locked": long enough for the application's writes, short
// because the wait holds up the one request loop.
inline constexpr int kBusyTimeoutMs = 5000;

struct CloseConnection {
  void operator()(sqlite3* conn) const noexcept { sqlite3_close_v2(conn); }
};
// An open connection, closed when the owner goes.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// Opens `path` read-write, creating a missing file, with URI file names and
// without a per-connection mutex (the store serialises its use); switches on
// extended result codes and foreign keys and sets the busy timeout (failures
// of those two are of no consequence). On failure the text is the engine's
// message, ": " and the path.
[[nodiscard]] Result<Connection> open_connection(const std::string& path);

// Where bytes stop being UTF-8: "invalid utf-8 sequence of {n} bytes from
// index {i}", or "incomplete utf-8 byte sequence from index {i}" when the
// text ends inside a sequence; nothing when the bytes are valid.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

class Statement {
 public:
  // Compiles `sql`. A rejection gives "{message} in {sql} at offset {n}"
  // when the engine reports where, else the engine's message.
  [[nodiscard]] static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next
  // step, so a run of binds needs no checks of its own.
  void bind_text(int index, std::string_view value);
  void bind_text(int index, const std::string& value) { bind_text(index, std::string_view(value)); }
  void bind_text(int index, const std::optional<std::string>& value);
  void bind_int(int index, std::int64_t value);
  void bind_int(int index, std::optional<std::int64_t> value);
  void bind_int(int index, std::optional<std::int32_t> value);
  void bind_bool(int index, bool value);

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps to the end; for statements that give no rows.
  [[nodiscard]] Result<void> run();
  // Steps to the first row; "Query returned no rows" when there is none.
  [[nodiscard]] Result<void> first_row();

  // Column reads of the current row, by zero-based index.
  [[nodiscard]] Result<std::string> text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text(int index) const;
  [[nodiscard]] Result<std::int32_t> int32(int index) const;
  [[nodiscard]] Result<std::optional<std::int32_t>> opt_int32(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(int index) const;
  // A 32-bit integer; any value but 0 is true.
  [[nodiscard]] Result<bool> boolean(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);
  [[nodiscard]] std::string type_error(int index) const;
  [[nodiscard]] Result<std::int64_t> int64_of(int index) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::optional<std::string> bind_error_;
};

// Reads the columns of the current row into plain values, keeping the first
// failure; later reads give empty values. Read the columns in the order in
// which their failures must be reported, then ask for status().
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string text(int index) { return take(stmt_.text(index)); }
  std::optional<std::string> opt_text(int index) { return take(stmt_.opt_text(index)); }
  std::int32_t int32(int index) { return take(stmt_.int32(index)); }
  std::optional<std::int32_t> opt_int32(int index) { return take(stmt_.opt_int32(index)); }
  std::optional<std::int64_t> opt_int64(int index) { return take(stmt_.opt_int64(index)); }
  bool boolean(int index) { return take(stmt_.boolean(index)); }

  [[nodiscard]] Result<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  template <class T>
  T take(Result<T>&& value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& stmt_;
  std::optional<std::string> error_;
};

// Steps `stmt` to the end and maps each row with `map_row`, which returns a
// Result<T>; the first failure, of a step or of a row, is the result.
template <class MapRow>
auto collect_rows(Statement& stmt, MapRow&& map_row)
    -> Result<std::vector<typename std::invoke_result_t<MapRow&, const Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<MapRow&, const Statement&>::value_type> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = map_row(std::as_const(stmt));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Compiles and runs one statement without parameters.
[[nodiscard]] Result<void> execute(sqlite3* db, std::string_view sql);

// Runs `body(db)` inside "BEGIN DEFERRED" ... "COMMIT". When the body or the
// commit fails, the transaction is rolled back (a failing rollback is
// ignored) and the failure is the result.
template <class Body>
Result<void> in_transaction(sqlite3* db, Body&& body) {
  if (auto begun = execute(db, "BEGIN DEFERRED"); !begun) return begun;
  Result<void> outcome = body(db);
  if (outcome) outcome = execute(db, "COMMIT");
  if (!outcome && !sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
  return outcome;
}

}  // namespace tarnwick::db
