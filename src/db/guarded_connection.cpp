#include "db/guarded_connection.hpp"

namespace tarnwick::db {

Result<void> GuardedConnection::make_ready() {
  if (conn_) return {};
  auto reopened = open_connection(path_);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  conn_ = std::move(*reopened);
  return {};
}

void GuardedConnection::end_transaction() noexcept {
  sqlite3* c = conn_.get();
  if (c == nullptr || sqlite3_get_autocommit(c) != 0) return;
  if (sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK) return;
  // Closing rolls back without preparing anything; every statement of the
  // operation is finalised by now, so the connection really closes.
  conn_.reset();
}

void GuardedConnection::drop_if_read_only() noexcept {
  sqlite3* c = conn_.get();
  // A connection opened read-only stays: a new one would be no different.
  if (failed_read_only(c) && sqlite3_get_autocommit(c) != 0 && sqlite3_db_readonly(c, "main") == 0) conn_.reset();
}

}  // namespace tarnwick::db
