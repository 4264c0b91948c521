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

// The failure of `failed`, passed on as the failure of another type.
template <class T>
[[nodiscard]] std::unexpected<std::string> fail(Result<T>&& failed) {
  return std::unexpected(std::move(failed.error()));
}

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
// extended result codes and foreign keys and sets the busy timeout. Used for
// the first connection and for every one opened again after the store had
// to close its connection, so that all are set up alike. On failure the
// text is the engine's message, ": " and the path; running out of memory,
// also when it keeps foreign keys from being switched on, is "out of
// memory". Any other failure to switch them on (a file that is not a
// database) is left for the store's first statement to report.
[[nodiscard]] Result<Connection> open_connection(const std::string& path);

// SQLite can lose write access on a connection for as long as it lives (in
// WAL mode, a shared-memory file that it could only open read-only) while a
// new connection writes. Each step that fails with SQLITE_READONLY notes its
// connection on this thread, so that the owner can replace the connection.
void forget_read_only_failure() noexcept;
// Whether a step of `db` has failed with SQLITE_READONLY on this thread since
// the last forget_read_only_failure.
[[nodiscard]] bool failed_read_only(const sqlite3* db) noexcept;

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

  // Binds `value` to parameter `index` (from 1) by its type: text (a
  // string), a 32- or 64-bit integer, a boolean as 1 or 0, or an optional of
  // one of these, NULL when empty. A failed bind is reported by the next
  // step, so a run of binds needs no checks of its own.
  template <class T>
  void bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
      bind_int64(index, value);
    } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>> ||
                         std::is_same_v<T, std::optional<std::int64_t>> ||
                         std::is_same_v<T, std::optional<std::string>>) {
      if (value) {
        bind(index, *value);
      } else {
        bind_null(index);
      }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_text(index, value);
    } else {
      static_assert(sizeof(T) == 0, "no SQLite binding for this type");
    }
  }

  // Binds text without a copy. REQUIRES: `value` stays as it is until the
  // statement is finalized or the parameter is bound again.
  void bind_unowned(int index, std::string_view value);

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps to the end; for statements that give no rows.
  [[nodiscard]] Result<void> run();
  // Steps to the first row; "Query returned no rows" when there is none.
  [[nodiscard]] Result<void> first_row();

  // Column reads of the current row, by zero-based index.
  [[nodiscard]] Result<std::string> text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text(int index) const;
  // The same checks and failures as text and opt_text, without a copy: the
  // view holds until the next step, and until the column is read again as
  // anything but text.
  [[nodiscard]] Result<std::string_view> text_view(int index) const;
  [[nodiscard]] Result<std::optional<std::string_view>> opt_text_view(int index) const;
  [[nodiscard]] Result<std::int32_t> int32(int index) const;
  [[nodiscard]] Result<std::optional<std::int32_t>> opt_int32(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(int index) const;
  // A 32-bit integer; any value but 0 is true.
  [[nodiscard]] Result<bool> boolean(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void bind_text(int index, std::string_view value);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);
  void check_bind(int rc);
  [[nodiscard]] std::string type_error(int index) const;
  // text_view of a column whose type the caller has read.
  [[nodiscard]] Result<std::string_view> text_of_type(int index, int type) const;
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
  std::string_view text_view(int index) { return take(stmt_.text_view(index)); }
  std::optional<std::string_view> opt_text_view(int index) { return take(stmt_.opt_text_view(index)); }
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

// Steps `stmt` to the end, handing each row to `on_row`, which returns a
// Result<void>; the first failure, of a step or of a row, is the result.
template <class OnRow>
Result<void> for_each_row(Statement& stmt, OnRow&& on_row) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(std::move(more));
    if (!*more) return {};
    if (auto ok = on_row(std::as_const(stmt)); !ok) return ok;
  }
}

// The value type T of a row mapper, which returns a Result<T>.
template <class MapRow>
using MappedRow = typename std::invoke_result_t<MapRow&, const Statement&>::value_type;

// Steps `stmt` to the end and maps each row with `map_row`, which returns a
// Result<T>; the first failure, of a step or of a row, is the result.
template <class MapRow>
Result<std::vector<MappedRow<MapRow>>> collect_rows(Statement& stmt, MapRow&& map_row) {
  std::vector<MappedRow<MapRow>> rows;
  auto read = for_each_row(stmt, [&](const Statement& row) -> Result<void> {
    auto mapped = map_row(row);
    if (!mapped) return fail(std::move(mapped));
    rows.push_back(std::move(*mapped));
    return {};
  });
  if (!read) return fail(std::move(read));
  return rows;
}

// The helpers below compile `sql` and bind `args` to ?1, ?2, ... in order
// (see Statement::bind); a failure to compile, bind or step is the result.

// Compiles `sql` with `args` bound, ready for its first step.
template <class... Args>
[[nodiscard]] Result<Statement> prepare_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  [[maybe_unused]] int index = 0;
  (stmt->bind(++index, args), ...);
  return stmt;
}

// Runs a statement that gives no rows.
template <class... Args>
[[nodiscard]] Result<void> execute(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return fail(std::move(stmt));
  return stmt->run();
}

// The first row, mapped; "Query returned no rows" when there is none.
template <class MapRow, class... Args>
[[nodiscard]] Result<MappedRow<MapRow>> query_one(sqlite3* db, std::string_view sql, MapRow&& map_row,
                                                  const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return fail(std::move(stmt));
  if (auto found = stmt->first_row(); !found) return fail(std::move(found));
  return map_row(std::as_const(*stmt));
}

// The first row, mapped, or nothing when there is none.
template <class MapRow, class... Args>
[[nodiscard]] Result<std::optional<MappedRow<MapRow>>> query_optional(sqlite3* db, std::string_view sql,
                                                                      MapRow&& map_row, const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return fail(std::move(stmt));
  auto found = stmt->step();
  if (!found) return fail(std::move(found));
  if (!*found) return std::nullopt;
  auto mapped = map_row(std::as_const(*stmt));
  if (!mapped) return fail(std::move(mapped));
  return std::optional<MappedRow<MapRow>>(std::move(*mapped));
}

// Every row, mapped.
template <class MapRow, class... Args>
[[nodiscard]] Result<std::vector<MappedRow<MapRow>>> query_all(sqlite3* db, std::string_view sql, MapRow&& map_row,
                                                               const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return fail(std::move(stmt));
  return collect_rows(*stmt, map_row);
}

// Runs `body(db)` inside "BEGIN DEFERRED" ... "COMMIT". When the body or the
// commit fails, the transaction is rolled back and the failure is the
// result; a rollback that fails leaves the transaction to the store's guard
// (GuardedConnection), which ends it.
template <class Body>
Result<void> in_transaction(sqlite3* db, Body&& body) {
  if (auto begun = execute(db, "BEGIN DEFERRED"); !begun) return begun;
  Result<void> outcome = body(db);
  if (outcome) outcome = execute(db, "COMMIT");
  if (!outcome && !sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
  return outcome;
}

}  // namespace tarnwick::db
