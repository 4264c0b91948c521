// The store's one SQLite connection behind a mutex that carries a poisoned
// mark: once an exception has escaped a body while it held the lock, the
// connection's state is unknown, so every later use is refused.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "db/sqlite_access.hpp"

namespace tarnwick::db {

inline constexpr const char* kPoisonedLock = "SQLite database connection lock was poisoned";
// The engine's own text for the same condition.
inline constexpr const char* kOutOfMemory = "out of memory";

class GuardedConnection {
 public:
  explicit GuardedConnection(Connection conn) : conn_(std::move(conn)) {}
  GuardedConnection(const GuardedConnection&) = delete;
  GuardedConnection& operator=(const GuardedConnection&) = delete;

  // Runs `body(conn)` with the lock held and gives its result. The body
  // returns std::expected<T, std::string>. An exception from it marks the
  // lock poisoned and comes back as its text, except std::bad_alloc, which
  // comes back as "out of memory" and leaves the lock usable when the
  // connection holds no transaction afterwards; nothing is thrown.
  template <class Body>
  auto with_lock(Body&& body) -> decltype(body(static_cast<sqlite3*>(nullptr))) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    try {
      return std::forward<Body>(body)(conn_.get());
    } catch (const std::bad_alloc&) {
      // Statements are finalised on the way out; once a transaction left
      // open is rolled back, the connection is as it was, and running out of
      // memory costs this operation only.
      sqlite3* c = conn_.get();
      const bool as_it_was = c == nullptr || sqlite3_get_autocommit(c) != 0 ||
                             sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!as_it_was) poisoned_ = true;
      return std::unexpected(std::string(kOutOfMemory));
    } catch (const std::exception& e) {
      poisoned_ = true;
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(std::string("unknown exception in a store operation"));
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Connection conn_;
};

}  // namespace tarnwick::db
