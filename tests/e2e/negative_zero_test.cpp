// "-0" has neither fraction nor exponent, so wherever JSON is read it is the
// integer 0, while "-0.0" and "-0e0" stay floating-point: in request lines,
// tool arguments, the store's override columns and settings.json.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

// Fixture giving each test its own temporary directory, database and server; the members are built
// in declaration order, so db_ can use dir_ and server_ can use db_.
class NegativeZeroTest : public testing::Test {
 protected:
  // Sends a tools/call line written by hand, so that the numbers reach the
  // server exactly as spelt, and gives the tool's value.
  Json call(const std::string& tool, const std::string& arguments) {
    // The id is fixed at 7 and the arguments are spliced in as raw text, so they must be valid
    // JSON.
    server_.send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                 R"(","arguments":)" + arguments + "}}");
    const std::optional<std::string> line = server_.read_line();
    // With no reply line the result is null, so the caller's comparisons fail.
    if (!line) return nullptr;
    const Json response = parse_line(*line);
    // The tool's value is JSON text held in the first content item; if that path is missing,
    // value() gives null and the check below reports the line.
    const Json text = response.value("/result/content/0/text"_json_pointer, Json());
    if (!text.is_string()) {
      ADD_FAILURE() << "not a tools/call result: " << *line;
      return nullptr;
    }
    // Parsing the text again sends the returned numbers through the same JSON reader.
    return Json::parse(text.get<std::string>());
  }

  TempDir dir_;
  std::filesystem::path db_ = create_database(dir_.path());
  Server server_ = Server::on_database(db_);
};

// Each pair is what is sent and what must come back: an integer id echoes as an integer and a
// floating-point id as -0.0, so "-0" comes back as 0.
TEST_F(NegativeZeroTest, RequestIdsAreEchoedByKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"-0e0", "-0.0"},
      {"0", "0"},
  };
  for (const auto& [sent, echoed] : cases) {
    server_.send(std::string(R"({"jsonrpc":"2.0","id":)") + sent + R"(,"method":"ping"})");
    EXPECT_EQ(server_.read_line(), std::string(R"({"jsonrpc":"2.0","id":)") + echoed + R"(,"result":{}})")
        << sent;
  }
}

TEST_F(NegativeZeroTest, IntegerArgumentsTakeMinusZeroAsZero) {
  exec_sql(db_,
           "INSERT INTO execution_history (id, command_text, shell, started_at, status, exit_code, duration_ms) "
           "VALUES ('h1', 'echo 1', 'bash', '2026-01-01 00:00:01', 'completed', 0, 1), "
           "('h2', 'echo 2', 'bash', '2026-01-01 00:00:02', 'completed', 0, 1), "
           "('h3', 'echo 3', 'bash', '2026-01-01 00:00:03', 'completed', 0, 1)");
  // 0 is clamped to one entry; a float counts as no limit, giving the default.
  EXPECT_EQ(call("get_recent_executions", R"({"limit":-0})")["count"], 1);
  // -0.0 is floating-point, so it counts as no limit; the default then returns all three rows.
  EXPECT_EQ(call("get_recent_executions", R"({"limit":-0.0})")["count"], 3);

  // Step a gets integers (-0 is 0), while step b's -0.0 timeout is a float and its -0e0 retry
  // count is also floating-point.
  Json created = call("create_workflow",
                      R"({"name":"Zero","steps":[{"name":"a","command_text":"true","timeout_ms":-0,"retry_count":-0},)"
                      R"({"name":"b","command_text":"true","timeout_ms":-0.0,"retry_count":-0e0}]})");
  ASSERT_TRUE(created["workflow_id"].is_string()) << created.dump();
  // coalesce turns a NULL timeout into 'null', so "b:null:0" shows that b's timeout was not stored
  // while both retry counts became 0.
  EXPECT_EQ(query_text(db_, "SELECT group_concat(name || ':' || coalesce(timeout_ms, 'null') || ':' || retry_count, ' ') "
                            "FROM (SELECT * FROM workflow_steps ORDER BY order_index)"),
            "a:0:0 b:null:0");
}

// Both stored lists give their position as -0, which must read as the integer 0; the override's
// command then appears in the search and runs.
TEST_F(NegativeZeroTest, OverrideListsWithMinusZeroPositionsAreRead) {
  exec_sql(db_, R"(
    INSERT INTO immutable_recipes (id, title, technology, description, created_at, updated_at)
      VALUES ('r1', 'Greet', 'sh', 'says hello', datetime('now'), datetime('now'));
    INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_commands_json, override_variables_json)
      VALUES ('o1', 'r1',
        '[{"id":"c1","recipe_id":"r1","command_text":"printf hello","shell":"bash","working_directory":null,"order_index":-0}]',
        '[{"id":"v1","recipe_id":"r1","name":"who","label":"Who","var_type":"text","default_value":null,"options":null,"required":false,"sort_order":-0}]');
  )");
  Json found = call("search_recipes", R"({"query":"greet"})");
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["recipes"][0]["commands"], Json::array({"printf hello"})) << found.dump();

  Json ran = call("run_recipe", R"({"recipe_id":"r1"})");
  ASSERT_FALSE(ran.contains("error")) << ran.dump();
  EXPECT_EQ(ran["results"][0]["stdout"], "hello") << ran.dump();
}

// The array holds settings by position: -0 fills the two terminal slots, and the final true turns
// on block_dangerous_commands.
TEST_F(NegativeZeroTest, PositionalSettingsWithMinusZeroStillGiveThePolicy) {
  // storage_mode, mongodb_uri, default_shell, default_cwd, terminal_scrollback,
  // terminal_font_size, ..., block_sudo_commands, block_dangerous_commands.
  std::ofstream(dir_ / "settings.json")
      << R"(["local", null, null, null, -0, -0, null, null, false, null, null, false, null, false, true])";
  // The policy must still be read, so this rm -rf is refused before it runs.
  const Json refused = call("run_command", R"({"command":"rm -rf missing-dir"})");
  EXPECT_EQ(refused, Json({{"error",
                            "Security Violation: Dangerous pattern blocked by policy: Dangerous directory removal: "
                            "'rm' with recursive flags"}}));
}

}  // namespace
}  // namespace tarnwick::e2e
