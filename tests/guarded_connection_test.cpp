#include "db/guarded_connection.hpp"

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/sqlite_access.hpp"
#include "temp_dir.hpp"
#include "test_db.hpp"

namespace tarnwick::db {
namespace {

// A guarded connection over a fresh database file of its own, opened as the
// store opens its file, with the path to open it again by.
struct FileConnection {
  FileConnection() : conn(opened(path), path) {}

  static Connection opened(const std::string& path) {
    auto c = open_connection(path);
    if (!c) {
      ADD_FAILURE() << c.error();
      return nullptr;
    }
    return std::move(*c);
  }

  test_support::TempDir dir;
  std::string path = (dir / "store.db").string();
  GuardedConnection conn;
};

TEST(GuardedConnection, AnEscapedExceptionPoisonsTheLockForGood) {
  FileConnection file;
  GuardedConnection& conn = file.conn;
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
  FileConnection file;
  GuardedConnection& conn = file.conn;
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
  FileConnection file;
  GuardedConnection& conn = file.conn;
  auto failed = conn.with_lock([](sqlite3*) -> Result<void> { return std::unexpected("no"); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(conn.with_lock([](sqlite3*) -> Result<void> { return {}; }));
}

// A connection opened read-write can lose write access for as long as it
// lives (in the server, a WAL index that it could open only read-only; here
// its query_only switch): the write fails with the engine's text and is not
// retried, and the next operation runs on the file opened again, which
// writes.
TEST(GuardedConnection, AConnectionThatLostWriteAccessIsOpenedAgainForTheNextOperation) {
  FileConnection file;
  GuardedConnection& conn = file.conn;
  ASSERT_TRUE(conn.with_lock([](sqlite3* c) { return execute(c, "CREATE TABLE t (k TEXT)"); }));

  auto refused = conn.with_lock([](sqlite3* c) -> Result<void> {
    if (auto on = execute(c, "PRAGMA query_only = ON"); !on) return on;
    return execute(c, "INSERT INTO t VALUES ('refused')");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "attempt to write a readonly database");

  auto written = conn.with_lock([](sqlite3* c) -> Result<std::string> {
    if (auto inserted = execute(c, "INSERT INTO t VALUES ('after')"); !inserted) return fail(std::move(inserted));
    // Set up as the first connection was.
    EXPECT_EQ(test_db::scalar(c, "PRAGMA foreign_keys"), "1");
    EXPECT_NE(test_db::scalar(c, "PRAGMA busy_timeout"), "0");
    return test_db::scalar(c, "SELECT group_concat(k) FROM t");
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "after");
}

// A connection opened read-only is kept: opened again it would be no
// different (the store itself always opens read-write).
TEST(GuardedConnection, AConnectionOpenedReadOnlyIsKept) {
  FileConnection file;
  ASSERT_TRUE(file.conn.with_lock([](sqlite3* c) { return execute(c, "CREATE TABLE t (k TEXT)"); }));
  sqlite3* read_only = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.path.c_str(), &read_only, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  GuardedConnection conn(Connection(read_only), file.path);

  auto refused = conn.with_lock([](sqlite3* c) { return execute(c, "INSERT INTO t VALUES ('refused')"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "attempt to write a readonly database");
  EXPECT_TRUE(conn.with_lock([&](sqlite3* c) -> Result<void> {
    EXPECT_EQ(c, read_only);
    return {};
  }));
}

// SQLite's allocator, wrapped so that a test can make every allocation of
// the engine fail. The engine is set up again around each test, as its
// allocator can only be changed while it is shut down.
class FailingSqliteMemory : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &original_), SQLITE_OK);
    sqlite3_mem_methods failing = original_;
    failing.xMalloc = [](int n) { return failing_now ? nullptr : original_.xMalloc(n); };
    failing.xRealloc = [](void* p, int n) { return failing_now ? nullptr : original_.xRealloc(p, n); };
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &failing), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  }
  void TearDown() override {
    failing_now = false;
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_MALLOC, &original_);
    sqlite3_initialize();
  }

  static inline sqlite3_mem_methods original_{};
  static inline std::atomic<bool> failing_now{false};
};

// An operation whose transaction cannot even be rolled back, because SQLite
// cannot allocate the ROLLBACK, must not keep the database locked: the
// connection is closed and opened again for the next operation, and the
// half-done write is gone.
TEST_F(FailingSqliteMemory, ATransactionThatCannotBeRolledBackIsClosedAndTheStoreOpensAgain) {
  test_support::TempDir dir;
  const std::string path = (dir / "store.db").string();
  auto opened = open_connection(path);
  ASSERT_TRUE(opened) << opened.error();
  GuardedConnection conn(std::move(*opened), path);
  ASSERT_TRUE(conn.with_lock([](sqlite3* c) { return execute(c, "CREATE TABLE t (k TEXT)"); }));

  auto failed = conn.with_lock([](sqlite3* c) -> Result<void> {
    if (auto begun = execute(c, "BEGIN IMMEDIATE"); !begun) return begun;
    if (auto inserted = execute(c, "INSERT INTO t VALUES ('half')"); !inserted) return inserted;
    failing_now = true;
    return execute(c, "INSERT INTO t VALUES ('never')");
  });
  failing_now = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "out of memory");

  // Another connection, as the desktop application holds one, may write at once.
  sqlite3* other = test_db::open(dir / "store.db", false);
  ASSERT_NE(other, nullptr);
  sqlite3_busy_timeout(other, 0);
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);

  auto left = conn.with_lock([](sqlite3* c) -> Result<std::string> {
    EXPECT_TRUE(sqlite3_get_autocommit(c));
    return test_db::scalar(c, "SELECT count(*) FROM t");
  });
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, "0");
  EXPECT_TRUE(conn.with_lock([](sqlite3* c) { return execute(c, "INSERT INTO t VALUES ('after')"); }));
}

// While the file cannot be opened again after the connection had to be
// closed (here because the engine has no memory even for that), each
// operation is refused without running; the first one after that runs on a
// connection opened again, without the half-done write.
TEST_F(FailingSqliteMemory, AnOperationIsRefusedWhileTheFileCannotBeOpenedAgain) {
  FileConnection file;
  GuardedConnection& conn = file.conn;
  ASSERT_TRUE(conn.with_lock([](sqlite3* c) { return execute(c, "CREATE TABLE t (k TEXT)"); }));
  auto failed = conn.with_lock([](sqlite3* c) -> Result<void> {
    if (auto begun = execute(c, "BEGIN IMMEDIATE"); !begun) return begun;
    if (auto inserted = execute(c, "INSERT INTO t VALUES ('half')"); !inserted) return inserted;
    failing_now = true;
    return std::unexpected(std::string("gave up"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "gave up");

  for (int i = 0; i < 2; ++i) {
    bool ran = false;
    auto refused = conn.with_lock([&](sqlite3*) -> Result<void> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "out of memory");
    EXPECT_FALSE(ran);
  }

  failing_now = false;
  auto left = conn.with_lock([](sqlite3* c) -> Result<std::string> {
    EXPECT_TRUE(sqlite3_get_autocommit(c));
    return test_db::scalar(c, "SELECT count(*) FROM t");
  });
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, "0");
}

// The engine may need memory to hand out a column's text (here to convert
// it from a database kept in UTF-16); without it the read fails instead of
// giving the empty text.
TEST_F(FailingSqliteMemory, ATextTheEngineCannotHandOutIsAnErrorNotEmpty) {
  auto opened = open_connection(":memory:");
  ASSERT_TRUE(opened) << opened.error();
  sqlite3* c = opened->get();
  ASSERT_TRUE(execute(c, "PRAGMA encoding = 'UTF-16le'"));
  ASSERT_TRUE(execute(c, "CREATE TABLE t (k TEXT)"));
  ASSERT_TRUE(execute(c, "INSERT INTO t VALUES (?1)", std::string(5000, 'k')));
  auto stmt = Statement::prepare(c, "SELECT k FROM t");
  ASSERT_TRUE(stmt) << stmt.error();
  ASSERT_TRUE(stmt->first_row());
  failing_now = true;
  const auto text = stmt->text(0);
  failing_now = false;
  ASSERT_FALSE(text) << "read as: " << *text;
  EXPECT_EQ(text.error(), "out of memory");
}

}  // namespace
}  // namespace tarnwick::db
