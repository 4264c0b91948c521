/*
 * End-to-end tests of the context tools against a real server whose database is filled by direct
 * SQL. They cover ordering and the store's limit clamp for recent executions, and get_execution's
 * character cap. They also show that the server hosts no terminal session, and that
 * save_execution_as_recipe writes a recipe into its collection.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

class ContextToolsE2E : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db = create_database(dir.path());
  Server server = Server::on_database(db);

  // Plants `n` history rows h0..h{n-1}; a higher number started later.
  void plant_history(int n) {
    std::string sql =
        "INSERT INTO execution_history (id, command_text, shell, started_at, status, exit_code, duration_ms) VALUES ";
    for (int i = 0; i < n; ++i) {
      char started[32];
      // i is split into hours, minutes and seconds, so start times sort like i: 204 gives
      // 00:03:24, matching its duration_ms of 204.
      std::snprintf(started, sizeof started, "2026-01-01 %02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
      // Every row but the first is preceded by a comma.
      sql += std::string(i ? "," : "") + "('h" + std::to_string(i) + "', 'echo " + std::to_string(i) + "', 'bash', '" +
             started + "', 'completed', 0, " + std::to_string(i) + ")";
    }
    exec_sql(db, sql);
  }
  // Also checks that the reported count equals the number of ids listed.
  std::vector<std::string> recent_ids(const Json& args) {
    const ToolResult r = server.call_tool("get_recent_executions", args);
    EXPECT_FALSE(r.is_error) << r.value;
    std::vector<std::string> ids;
    for (const Json& e : r.value["executions"]) ids.push_back(e["execution_id"].get<std::string>());
    EXPECT_EQ(r.value["count"], ids.size());
    return ids;
  }
};

TEST_F(ContextToolsE2E, RecentExecutionsNewestFirstWithTheStoreClamp) {
  EXPECT_EQ(server.call_tool("get_recent_executions").value.dump(), R"({"count":0,"executions":[]})");
  plant_history(205);
  // The real store clamps what the tool passes on to 1..200, so 0 and -3 give 1 row and 5000 gives
  // 200. 2.5 and "50" still default to 10.
  struct Case {
    const char* args;
    std::size_t count;
  } const cases[] = {
      {R"({})", 10},          {R"({"limit":2.5})", 10}, {R"({"limit":3})", 3},     {R"({"limit":0})", 1},
      {R"({"limit":-3})", 1}, {R"({"limit":5000})", 200}, {R"({"limit":"50"})", 10},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> ids = recent_ids(Json::parse(c.args));
    ASSERT_EQ(ids.size(), c.count) << c.args;
    EXPECT_EQ(ids.front(), "h204") << c.args;
    // Newest first: h204 leads and the last id is h(205 - count), e.g. count 3 ends at h202.
    EXPECT_EQ(ids.back(), "h" + std::to_string(205 - c.count)) << c.args;
  }
  EXPECT_EQ(server.call_tool("get_recent_executions", Json{{"limit", 1}}).value.dump(),
            R"({"count":1,"executions":[{"execution_id":"h204","command":"echo 204","shell":"bash",)"
            R"("status":"completed","exit_code":0,"started_at":"2026-01-01 00:03:24","duration_ms":204,)"
            R"("recipe_id":null}]})");
}

TEST_F(ContextToolsE2E, GetExecutionCapsMultiByteOutputAtEightThousandCharacters) {
  std::string wide;  // 8001 characters of three bytes each
  for (int i = 0; i < 8001; ++i) wide += i == 0 ? "\xE2\x82\xAC" : "\xE6\x97\xA5";  // € then 日
  exec_sql(db,
           "INSERT INTO execution_history (id, recipe_id, command_text, shell, started_at, finished_at, exit_code, "
           "output, error_output, status) VALUES ('e1', 'r9', 'make', 'zsh', '2026-01-01 10:00:00', "
           "'2026-01-01 10:00:05', -1, '" + wide + "', NULL, 'failed'), "
           "('e2', NULL, 'ls', 'zsh', '2026-01-01 11:00:00', NULL, NULL, NULL, NULL, 'running')");
  const ToolResult r = server.call_tool("get_execution", Json{{"execution_id", "e1"}});
  EXPECT_FALSE(r.is_error);
  // The cap of 8000 drops exactly the first character; substr(3) removes its three bytes, so the
  // cut falls on a character boundary.
  EXPECT_EQ(r.value.dump(), R"({"execution_id":"e1","command":"make","shell":"zsh","status":"failed","exit_code":-1,)"
                            R"("started_at":"2026-01-01 10:00:00","duration_ms":null,"recipe_id":"r9","stdout":)" +
                                Json("[... 1 earlier characters truncated ...]\n" + wide.substr(3)).dump() +
                                R"(,"stderr":"","finished_at":"2026-01-01 10:00:05"})");
  // NULL output and error output give "" and a NULL finish time gives null.
  const ToolResult bare = server.call_tool("get_execution", Json{{"execution_id", "e2"}});
  EXPECT_EQ(bare.value["stdout"], "");
  EXPECT_EQ(bare.value["stderr"], "");
  EXPECT_EQ(bare.value["finished_at"], nullptr);

  // The padded id is not trimmed, so it is an error.
  const ToolResult missing = server.call_tool("get_execution", Json{{"execution_id", " e1"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.value, Json({{"error", "No execution with id ' e1'"}}));
}

TEST_F(ContextToolsE2E, NoTerminalHostRunsInTheServer) {
  // The server process never registers a session, so the list is empty and any id is unknown.
  EXPECT_EQ(server.call_tool("list_terminal_sessions", Json::array()).value.dump(), R"({"count":0,"sessions":[]})");
  const ToolResult r = server.call_tool("get_terminal_buffer", Json{{"session_id", " s1"}, {"lines", 5}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, Json({{"error", "No open terminal session ' s1'. Call list_terminal_sessions first."}}));
}

TEST_F(ContextToolsE2E, SaveExecutionAsRecipe) {
  exec_sql(db, "INSERT INTO execution_history (id, command_text, shell, started_at, status) VALUES "
               "('e1', 'git log --oneline -n 5', 'zsh', '2026-01-01 10:00:00', 'completed')");
  // Title and override are trimmed, while original_command is the recorded text.
  const ToolResult saved = server.call_tool(
      "save_execution_as_recipe", Json{{"execution_id", "e1"}, {"title", " Recent commits "}, {"technology", "git"},
                                       {"command_override", "  git log -3 "}});
  ASSERT_FALSE(saved.is_error) << saved.value;
  const std::string id = saved.value["id"].get<std::string>();
  EXPECT_EQ(saved.value.dump(), R"({"created":true,"id":")" + id +
                                    R"(","title":"Recent commits","original_command":"git log --oneline -n 5",)"
                                    R"("saved_command":"git log -3"})");
  // The shell comes from the execution and no working directory is stored, shown as "none" by
  // coalesce.
  EXPECT_EQ(query_text(db, "SELECT shell || '|' || coalesce(working_directory, 'none') FROM immutable_recipe_commands"
                           " WHERE recipe_id = '" + id + "'"),
            "zsh|none");
  // The recipe lands in a collection named "AI Recipes", created by this call.
  EXPECT_EQ(query_text(db, "SELECT c.name FROM immutable_recipes r JOIN collections c ON c.id = r.collection_id"),
            "AI Recipes");

  const ToolResult too_long = server.call_tool("save_execution_as_recipe",
                                               Json{{"execution_id", "e1"}, {"title", std::string(201, 't')}});
  EXPECT_TRUE(too_long.is_error);
  EXPECT_EQ(too_long.value, Json({{"error", "Recipe title cannot exceed 200 characters"}}));
  // Both counts stay at one: the over-long title left no new recipe or collection.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM immutable_recipes"), "1");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM collections"), "1");

  const ToolResult unknown =
      server.call_tool("save_execution_as_recipe", Json{{"execution_id", "nope"}, {"title", "t"}});
  // An unknown execution id is named in the error as sent.
  EXPECT_EQ(unknown.value, Json({{"error", "No execution with id 'nope'"}}));
}

}  // namespace
}  // namespace tarnwick::e2e
