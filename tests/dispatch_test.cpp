/*
 * Tests of run_tool's dispatch using fakes. Names must match exactly and every catalogue entry
 * from tool_schemas must dispatch. Arguments that are not an object count as empty, and missing or
 * malformed required arguments are reported before the store or the runner is reached.
 */
#include "commands/ai_tools/dispatch.hpp"

#include <gtest/gtest.h>

#include "commands/ai_tools/catalogue.hpp"
#include "fakes.hpp"

namespace tarnwick {
namespace {

using json::Json;
using testing::FakeRunner;
using testing::FakeStorage;

// The {"error": message} shape that failing tools return.
Json error(std::string_view message) { return Json::object({{"error", message}}); }

TEST(RunTool, NamesMatchExactly) {
  // Case changes, padding, prefixes, longer names and the empty name all miss; the error repeats
  // the name as given.
  for (std::string name : {"Run_Command", "run_command ", " run_command", "run_", "run_commands", "", "RUN_COMMAND"}) {
    FakeStorage storage;
    FakeRunner runner;
    EXPECT_EQ(run_tool(name, Json::object({{"command", "echo hi"}}), storage, runner), error("unknown tool: " + name))
        << name;
    EXPECT_TRUE(storage.calls.empty());
    EXPECT_TRUE(runner.runs.empty());
  }
}

// What tools/list offers must be what tools/call can run.
TEST(RunTool, DispatchesEveryToolOfTheCatalogue) {
  const Json catalogue = tool_schemas();
  // A fixed count, so adding or removing a schema fails here until the number is updated.
  ASSERT_EQ(catalogue.size(), 18u);
  for (const Json& entry : catalogue) {
    const std::string name = entry["name"].get<std::string>();
    FakeStorage storage;
    FakeRunner runner;
    // Without arguments no tool runs a command.
    EXPECT_NE(run_tool(name, Json::object(), storage, runner), error("unknown tool: " + name)) << name;
    EXPECT_TRUE(runner.runs.empty()) << name;
  }
}

TEST(RunTool, ArgumentsThatAreNotAnObjectCountAsEmpty) {
  // An array, a string, null and a number are each handled as {}.
  for (const Json& args : {Json::array({"echo hi"}), Json("echo hi"), Json(nullptr), Json(3)}) {
    FakeStorage storage;
    FakeRunner runner;
    EXPECT_EQ(run_tool("run_command", args, storage, runner), error("command is required")) << args;
    EXPECT_EQ(run_tool("list_terminal_sessions", args, storage, runner),
              Json::parse(R"({"count":0,"sessions":[]})"))
        << args;
    storage.executions.clear();
    const Json recent = run_tool("get_recent_executions", args, storage, runner);
    EXPECT_EQ(recent, Json::parse(R"({"count":0,"executions":[]})")) << args;
    // With arguments treated as empty, the default limit of 10 reaches the store.
    EXPECT_EQ(storage.requested_limits, std::vector<std::int64_t>{10}) << args;
    EXPECT_TRUE(runner.runs.empty());
  }
}

// Each row is checked before anything reaches the store or the runner.
TEST(RunTool, MissingRequiredArguments) {
  // Blank strings, including one ending in U+3000, count as missing. pid must be a non-negative
  // JSON integer, so 42.0, -1 and "42" fail while 0 passes to a later check. Commands that are
  // blank, not objects or lack command_text are dropped before counting.
  struct Case {
    const char* tool;
    const char* args;
    const char* message;
  } const cases[] = {
      {"check_command_safety", R"({})", "command is required"},
      {"check_command_safety", R"({"command":" \t\u3000"})", "command is required"},
      {"run_command", R"({"command":5,"cwd":"/"})", "command is required"},
      {"run_command", R"({"command":["ls"]})", "command is required"},
      {"kill_process", R"({})", "pid is required"},
      {"kill_process", R"({"pid":42.0})", "pid is required"},
      {"kill_process", R"({"pid":-1})", "pid is required"},
      {"kill_process", R"({"pid":"42"})", "pid is required"},
      {"create_recipe", R"({"commands":[{"command_text":"ls"}]})", "title is required"},
      {"create_recipe", R"({"title":"  ","commands":[{"command_text":"ls"}]})", "title is required"},
      {"create_recipe", R"({"title":"t"})", "at least one command is required"},
      {"create_recipe", R"({"title":"t","commands":"ls"})", "at least one command is required"},
      {"create_recipe", R"({"title":"t","commands":[]})", "at least one command is required"},
      {"create_recipe", R"({"title":"t","commands":[{"command_text":" "},"ls",{"shell":"sh"}]})",
       "at least one command is required"},
      {"run_recipe", R"({})", "recipe_id is required"},
      {"run_recipe", R"({"recipe_id":""})", "recipe_id is required"},
      {"run_recipe", R"({"recipe_id":7})", "recipe_id is required"},
      {"get_execution", R"({"execution_id":"\n"})", "execution_id is required"},
      {"get_terminal_buffer", R"({"lines":5})", "session_id is required"},
      {"save_execution_as_recipe", R"({"title":"t"})", "execution_id is required"},
      {"save_execution_as_recipe", R"({})", "execution_id is required"},
      // The title is checked before the store is asked about the execution.
      {"save_execution_as_recipe", R"({"execution_id":"nope"})", "title is required"},
      {"save_execution_as_recipe", R"({"execution_id":"nope","title":" "})", "title is required"},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    FakeRunner runner;
    EXPECT_EQ(run_tool(c.tool, Json::parse(c.args), storage, runner), error(c.message)) << c.tool << " " << c.args;
    // No store call proves validation finishes before storage is consulted.
    EXPECT_TRUE(storage.calls.empty()) << c.tool << " " << c.args;
    EXPECT_TRUE(runner.runs.empty()) << c.tool << " " << c.args;
  }
}

}  // namespace
}  // namespace tarnwick
