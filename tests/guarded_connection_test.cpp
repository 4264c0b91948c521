#include "db/guarded_connection.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "db/sqlite_access.hpp"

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

TEST(GuardedConnection, AFailureValueDoesNotPoison) {
  GuardedConnection conn(nullptr);
  auto failed = conn.with_lock([](sqlite3*) -> Result<void> { return std::unexpected("no"); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(conn.with_lock([](sqlite3*) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace tarnwick::db
