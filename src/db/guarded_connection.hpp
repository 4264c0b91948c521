// The store's one SQLite connection behind a mutex that carries a poisoned
// mark: once an exception other than std::bad_alloc has escaped a body while
// it held the lock, the connection's state is unknown, so every later use is
// refused. No operation leaves a transaction open: the database is never
// kept locked against the desktop application's own connection.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "db/sqlite_access.hpp"
#include "memory/out_of_memory.hpp"

namespace tarnwick::db {

inline constexpr const char* kPoisonedLock = "SQLite database connection lock was poisoned";

class GuardedConnection {
 public:
  // `conn` is open on `path` (or null, to be opened on the first call);
  // `path` is where a connection is opened, by db::open_connection, after
  // the last one had to be closed (see with_lock).
  GuardedConnection(Connection conn, std::string path) : path_(std::move(path)), conn_(std::move(conn)) {}
  GuardedConnection(const GuardedConnection&) = delete;
  GuardedConnection& operator=(const GuardedConnection&) = delete;

  // Runs `body(conn)` with the lock held and gives its result. The body
  // returns std::expected<T, std::string>. std::bad_alloc from it comes back
  // as "out of memory"; any other exception marks the lock poisoned and
  // comes back as its text; nothing is thrown.
  //
  // Whatever the body did, a transaction it left open is rolled back
  // afterwards. When even the rollback fails (SQLite may not find the memory
  // to prepare it), the connection is closed, which releases its locks (the
  // next opener rolls the journal back). A connection opened read-write
  // whose statement failed as read-only is closed the same way; the failing
  // call is not retried. After either, the next call opens `path` again
  // before its body runs; when that fails, the call gives open_connection's
  // error without running its body, and the call after it tries again. A
  // body never runs on a null connection.
  template <class Body>
  auto with_lock(Body&& body) -> decltype(body(static_cast<sqlite3*>(nullptr))) {
    using R = decltype(body(static_cast<sqlite3*>(nullptr)));
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    if (auto ready = make_ready(); !ready) return std::unexpected(std::move(ready.error()));
    // A transaction that whoever shares the connection opened is theirs.
    const bool theirs = conn_ && sqlite3_get_autocommit(conn_.get()) == 0;
    std::optional<R> result;
    forget_read_only_failure();
    try {
      result.emplace(std::forward<Body>(body)(conn_.get()));
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      poisoned_ = true;
      if (!theirs) end_transaction();
      return fail_with(e.what());
    } catch (...) {
      poisoned_ = true;
      if (!theirs) end_transaction();
      return fail_with("unknown exception in a store operation");
    }
    if (!theirs) {
      end_transaction();
      drop_if_read_only();
    }
    // The result of a body that ran out of memory: made here, where the
    // reserve behind operator new can serve it.
    if (!result) return fail_with(memory::kOutOfMemory);
    return std::move(*result);
  }

 private:
  static std::unexpected<std::string> fail_with(std::string_view message) {
    return std::unexpected(std::string(message));
  }

  // An open connection (opened again when there is none), or why there is
  // none.
  Result<void> make_ready();
  // Rolls back a transaction left open, or closes the connection when that
  // fails.
  void end_transaction() noexcept;
  // Closes a connection opened read-write that lost write access.
  void drop_if_read_only() noexcept;

  std::mutex mutex_;
  bool poisoned_ = false;
  std::string path_;
  Connection conn_;
};

}  // namespace tarnwick::db
