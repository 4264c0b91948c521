// The server's store end to end: on a database file that does not exist yet
// it answers, reports the missing tables and creates none; a write that the
// file system refuses fails alone, and the store goes on writing.
#include <cstdlib>
#include <string>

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

Json new_recipe(const std::string& title, std::size_t description_size = 0) {
  return {{"title", title}, {"description", std::string(description_size, 'd')}, {"commands", {{{"command_text", "ls"}}}}};
}

// Under a file-size limit a write that would grow the file past it fails as
// the engine's I/O error, and the server lives on; the commands it runs
// still meet the limit's default signal.
TEST(StoreUnderLimits, AWritePastTheFileSizeLimitFailsAndTheServerLivesOn) {
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  const std::uint64_t limit = std::filesystem::file_size(db) + 16 * 1024;
  Server server(ServerOptions{.args = {db.string()}, .env = {}, .cwd = dir.path(), .file_size_limit = limit});
  struct Step {
    const char* what;
    const char* tool;
    Json arguments;
    Json expected;  // the whole value, or only the keys given
  } const steps[] = {
      {"a recipe that grows the file past the limit", "create_recipe", new_recipe("large", 300'000),
       {{"error", "disk I/O error"}}},
      {"a recipe that fits", "create_recipe", new_recipe("small"), {{"created", true}}},
      // 153 is 128 + SIGXFSZ: the shell's child died of it.
      {"a command that writes past the limit", "run_command",
       {{"command", "head -c 2000000 /dev/zero > big; echo $?"}}, {{"stdout", "153\n"}}},
  };
  for (const Step& step : steps) {
    const ToolResult r = server.call_tool(step.tool, step.arguments);
    for (const auto& [key, value] : step.expected.items()) EXPECT_EQ(r.value[key], value) << step.what << ": " << r.value.dump();
  }
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(query_text(db, "SELECT group_concat(title) FROM immutable_recipes"), "small");
}

// When the shared-memory file of a WAL database cannot be set up, SQLite
// may open it read-only, and that connection refuses every write for as
// long as it lives. The server answers that write's error, then writes
// through a new connection. A preloaded library makes the set-up fail.
TEST(StoreInWalMode, AReadOnlySharedMemoryFileCostsOneWrite) {
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode = WAL"), "wal");
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // The sanitizer's runtime must come first, and here the library does.
  asan += ":verify_asan_link_order=0";
  Server server(ServerOptions{
      .args = {db.string()}, .env = {{"LD_PRELOAD", TARNWICK_SHM_FAULT_SHIM}, {"ASAN_OPTIONS", asan}}, .cwd = {}});
  // The failed set-up of the file may itself cost a first write before.
  std::vector<std::string> failures;
  ToolResult r;
  for (int i = 0; i < 3; ++i) {
    r = server.call_tool("create_recipe", new_recipe("r" + std::to_string(i)));
    if (!r.is_error) break;
    failures.push_back(r.value.value("error", r.value.dump()));
  }
  EXPECT_FALSE(r.is_error) << r.value.dump();
  ASSERT_FALSE(failures.empty()) << "the library failed nothing";
  EXPECT_EQ(failures.back(), "attempt to write a readonly database");
  failures.pop_back();
  EXPECT_TRUE(failures.empty() || failures == std::vector<std::string>{"disk I/O error"}) << testing::PrintToString(failures);
  EXPECT_EQ(server.call_tool("create_recipe", new_recipe("next")).value["created"], true);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM immutable_recipes"), "2");
}

}  // namespace
}  // namespace tarnwick::e2e
