#include "db/guarded_connection.hpp"

namespace tarnwick::db {

Result<void> GuardedConnection::make_ready() {
  if (!conn_) {
    // A store built without a connection runs its bodies on none.
    if (!path_) return {};
    auto reopened = reopen_connection(*path_);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    conn_ = std::move(*reopened);
  }
  // Left open by the last operation when neither its rollback nor closing
  // the connection could be done.
  if (left_open_) {
    if (sqlite3_get_autocommit(conn_.get()) == 0 &&
        sqlite3_exec(conn_.get(), "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(std::string(memory::kOutOfMemory));
    }
    left_open_ = false;
  }
  return {};
}

void GuardedConnection::end_transaction() noexcept {
  sqlite3* c = conn_.get();
  if (c == nullptr || sqlite3_get_autocommit(c) != 0) return;
  if (sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK) return;
  // Closing rolls back without preparing anything; every statement of the
  // operation is finalised by now, so the connection really closes.
  if (path_) {
    conn_.reset();
  } else {
    left_open_ = true;
  }
}

}  // namespace tarnwick::db
