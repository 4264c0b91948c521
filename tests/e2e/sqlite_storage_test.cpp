// The server on a database file that does not exist yet: it answers, the
// store reports the missing tables, and the file is left without tables.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

TEST(StoreOnEmptyDatabase, AnswersAndCreatesNoTable) {
  TempDir dir;
  const auto db = dir / "new.db";
  {
    auto server = Server::on_database(db);
    const Json init = server.request("initialize");
    EXPECT_TRUE(init.contains("result")) << init.dump();

    struct Case {
      const char* tool;
      Json arguments;
      const char* error;
    } const cases[] = {
        {"list_workflows", Json::object(), "no such table: workflows"},
        {"get_workflow", {{"workflow_id", "w"}}, "no such table: workflows"},
        {"get_recent_executions", Json::object(), "no such table: execution_history"},
        {"search_recipes", {{"query", "ls"}}, "no such table: immutable_recipes"},
    };
    for (const auto& c : cases) {
      const ToolResult result = server.call_tool(c.tool, c.arguments);
      EXPECT_TRUE(result.is_error) << c.tool;
      EXPECT_EQ(result.value, (Json{{"error", c.error}})) << c.tool;
    }
    EXPECT_EQ(server.wait(), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM sqlite_master"), "0");
}

}  // namespace
}  // namespace tarnwick::e2e
