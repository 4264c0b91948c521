#include "db/guarded_connection.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/sqlite_access.hpp"
#include "test_db.hpp"

namespace tarnwick::db {
namespace {

TEST(GuardedConnection, AnEscapedExceptionPoisonsTheLockForGood) {
  GuardedConnection conn(nullptr);
  EXPECT_EQ(conn.with_lock([](sqlite3*) -> Result<int> { return 1; }), Result<int>(1));

  auto thrown = conn.with_lock([](sqlite3*) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "boom");

  bool ran = false;
  auto after = conn.with_lock([&](sqlite3*) -> Result<int> {
    ran = true;
    return 2;
  });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "SQLite database connection lock was poisoned");
  EXPECT_FALSE(ran);
}

// Running out of memory costs the operation only: the transaction it left
// open is rolled back and the connection stays usable.
TEST(GuardedConnection, AnAllocationFailureRollsBackAndDoesNotPoison) {
  auto opened = open_connection(":memory:");
  ASSERT_TRUE(opened) << opened.error();
  GuardedConnection conn(std::move(*opened));
  ASSERT_TRUE(conn.with_lock([](sqlite3* c) { return execute(c, "CREATE TABLE t (k TEXT)"); }));

  auto failed = conn.with_lock([](sqlite3* c) -> Result<void> {
    if (auto begun = execute(c, "BEGIN"); !begun) return begun;
    if (auto inserted = execute(c, "INSERT INTO t VALUES ('half')"); !inserted) return inserted;
    throw std::bad_alloc();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "out of memory");

  auto left = conn.with_lock([](sqlite3* c) -> Result<std::string> {
    EXPECT_TRUE(sqlite3_get_autocommit(c));
    return test_db::scalar(c, "SELECT count(*) FROM t");
  });
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, "0");
}

TEST(GuardedConnection, AFailureValueDoesNotPoison) {
  GuardedConnection conn(nullptr);
  auto failed = conn.with_lock([](sqlite3*) -> Result<void> { return std::unexpected("no"); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(conn.with_lock([](sqlite3*) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace tarnwick::db
