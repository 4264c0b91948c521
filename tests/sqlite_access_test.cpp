#include "db/sqlite_access.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_db.hpp"

namespace tarnwick::db {
namespace {

TEST(Utf8Error, DescribesTheFirstFault) {
  struct Case {
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abc\x80z", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"x\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},     // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

class StatementTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = test_db::open(dir_ / "t.db", false);
    ASSERT_NE(db_, nullptr);
    test_db::exec(db_, "CREATE TABLE t (a, b TEXT, c INTEGER)");
  }
  void TearDown() override { sqlite3_close(db_); }

  test_support::TempDir dir_;
  sqlite3* db_ = nullptr;
};

TEST_F(StatementTest, CompileErrorsGiveTheOffsetWhenTheEngineReportsOne) {
  auto bad = Statement::prepare(db_, "SELECT a FROM t WHERE WHERE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"WHERE\": syntax error in SELECT a FROM t WHERE WHERE at offset 22");

  auto incomplete = Statement::prepare(db_, "SELECT a FROM t WHERE");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "incomplete input");

  auto missing_column = Statement::prepare(db_, "SELECT nope FROM t");
  ASSERT_FALSE(missing_column);
  EXPECT_EQ(missing_column.error(), "no such column: nope in SELECT nope FROM t at offset 7");

  auto missing_table = Statement::prepare(db_, "SELECT a FROM nowhere");
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error(), "no such table: nowhere");
}

TEST_F(StatementTest, ColumnReadsCheckStorageClassRangeAndUtf8) {
  test_db::exec(db_,
                "INSERT INTO t (a) VALUES (NULL), (7), (2147483648), (-2147483649), (1.5), ('text'), "
                "(CAST(X'61FF62' AS TEXT)), (X'00'), (2), (-2147483648)");
  struct Case {
    const char* read;
    std::string expected;
  };
  // One row per value above, in insertion order; each cell reads that row.
  const std::vector<std::vector<Case>> rows = {
      {{"text", "Invalid column type Null at index: 0, name: a"},
       {"opt_text", "absent"},
       {"int32", "Invalid column type Null at index: 0, name: a"},
       {"opt_int64", "absent"},
       {"boolean", "Invalid column type Null at index: 0, name: a"}},
      {{"text", "Invalid column type Integer at index: 0, name: a"}, {"int32", "7"}, {"boolean", "true"}},
      {{"int32", "Integer 2147483648 out of range at index 0"},
       {"opt_int32", "Integer 2147483648 out of range at index 0"},
       {"opt_int64", "2147483648"},
       {"boolean", "Integer 2147483648 out of range at index 0"}},
      {{"int32", "Integer -2147483649 out of range at index 0"}},
      {{"int32", "Invalid column type Real at index: 0, name: a"},
       {"opt_text", "Invalid column type Real at index: 0, name: a"}},
      {{"text", "text"}, {"int32", "Invalid column type Text at index: 0, name: a"}},
      {{"text", "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1"},
       {"opt_text", "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1"}},
      {{"text", "Invalid column type Blob at index: 0, name: a"}},
      {{"boolean", "true"}},
      {{"int32", "-2147483648"}, {"boolean", "true"}},
  };
  auto stmt = Statement::prepare(db_, "SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt) << stmt.error();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto more = stmt->step();
    ASSERT_TRUE(more && *more) << r;
    for (const auto& c : rows[r]) {
      const std::string read = c.read;
      std::string got;
      auto show = [&](const auto& result, auto&& format) {
        got = result ? format(*result) : result.error();
      };
      if (read == "text") show(stmt->text(0), [](const std::string& v) { return v; });
      if (read == "opt_text") {
        show(stmt->opt_text(0), [](const std::optional<std::string>& v) { return v ? *v : "absent"; });
      }
      if (read == "int32") show(stmt->int32(0), [](std::int32_t v) { return std::to_string(v); });
      if (read == "opt_int32") {
        show(stmt->opt_int32(0), [](std::optional<std::int32_t> v) { return v ? std::to_string(*v) : "absent"; });
      }
      if (read == "opt_int64") {
        show(stmt->opt_int64(0), [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "absent"; });
      }
      if (read == "boolean") show(stmt->boolean(0), [](bool v) { return std::string(v ? "true" : "false"); });
      EXPECT_EQ(got, c.expected) << "row " << r << " read " << read;
    }
  }
}

TEST_F(StatementTest, RowReaderKeepsTheFirstFailureInReadOrder) {
  test_db::exec(db_, "INSERT INTO t (a, b, c) VALUES (NULL, 'ok', 9999999999)");
  auto stmt = Statement::prepare(db_, "SELECT a, b, c FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->first_row());
  RowReader row(*stmt);
  EXPECT_EQ(row.int32(2), 0);
  EXPECT_EQ(row.text(1), "ok");
  EXPECT_EQ(row.text(0), "");
  ASSERT_FALSE(row.status());
  EXPECT_EQ(row.status().error(), "Integer 9999999999 out of range at index 2");
}

TEST_F(StatementTest, FirstRowOfAnEmptyResultIsTheNoRowsError) {
  auto stmt = Statement::prepare(db_, "SELECT a FROM t WHERE a = ?1");
  ASSERT_TRUE(stmt);
  stmt->bind(1, std::string("missing"));
  auto row = stmt->first_row();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "Query returned no rows");
}

TEST_F(StatementTest, ArgumentsBindToTheParametersInOrderByTheirType) {
  const std::string text = "t'ext";
  const std::optional<std::string> no_text;
  const std::optional<std::int32_t> no_int;
  const std::optional<std::int64_t> big = std::int64_t{1} << 40;
  auto quoted = query_one(
      db_, "SELECT quote(?1), quote(?2), quote(?3), quote(?4), quote(?5), quote(?6), quote(?7), quote(?8), quote(?9)",
      [](const Statement& stmt) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 9; ++i) {
          auto value = stmt.text(i);
          if (!value) return fail(std::move(value));
          out.push_back(*value);
        }
        return out;
      },
      text, std::string_view("view"), "literal", no_text, std::int32_t{-7}, big, no_int, true, false);
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ(*quoted, (std::vector<std::string>{"'t''ext'", "'view'", "'literal'", "NULL", "-7", "1099511627776", "NULL",
                                               "1", "0"}));
}

TEST_F(StatementTest, RunAndQueryHelpersPassOnTheFirstFailure) {
  test_db::exec(db_, "INSERT INTO t (a) VALUES (1), (2)");
  const auto a_of = [](const Statement& stmt) { return stmt.int32(0); };
  const auto error_of = [](const auto& result) { return result ? std::string("(succeeded)") : result.error(); };
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  } const cases[] = {
      {"compile", error_of(query_all(db_, "SELECT nope FROM t", a_of)),
       "no such column: nope in SELECT nope FROM t at offset 7"},
      {"bind past the last parameter",
       error_of(execute(db_, "INSERT INTO t (a) VALUES (?1)", std::int32_t{3}, std::int32_t{4})),
       "column index out of range"},
      {"no row", error_of(query_one(db_, "SELECT a FROM t WHERE a = ?1", a_of, std::int32_t{3})),
       "Query returned no rows"},
      {"row that does not map",
       error_of(query_all(db_, "SELECT b FROM t ORDER BY a", [](const Statement& stmt) { return stmt.text(0); })),
       "Invalid column type Null at index: 0, name: b"},
      {"every row maps", error_of(query_all(db_, "SELECT a FROM t", a_of)), "(succeeded)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
  EXPECT_EQ(test_db::scalar(db_, "SELECT count(*) FROM t"), "2");

  auto none = query_optional(db_, "SELECT a FROM t WHERE a = ?1", a_of, std::int32_t{3});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  auto two = query_optional(db_, "SELECT a FROM t WHERE a = ?1", a_of, std::int32_t{2});
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, 2);
}

TEST_F(StatementTest, TransactionRollsBackWhenABodyStatementFails) {
  test_db::exec(db_, "CREATE TABLE u (k TEXT PRIMARY KEY)");
  auto outcome = in_transaction(db_, [](sqlite3* conn) -> Result<void> {
    if (auto ok = execute(conn, "INSERT INTO u VALUES ('a')"); !ok) return ok;
    return execute(conn, "INSERT INTO u VALUES ('a')");
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "UNIQUE constraint failed: u.k");
  EXPECT_EQ(test_db::scalar(db_, "SELECT count(*) FROM u"), "0");
  EXPECT_TRUE(sqlite3_get_autocommit(db_));

  ASSERT_TRUE(in_transaction(db_, [](sqlite3* conn) { return execute(conn, "INSERT INTO u VALUES ('b')"); }));
  EXPECT_EQ(test_db::scalar(db_, "SELECT group_concat(k) FROM u"), "b");
}

}  // namespace
}  // namespace tarnwick::db
