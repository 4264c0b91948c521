/*
 * Unit tests of the context tools through run_tool: recent executions, a single execution,
 * terminal sessions and saving an execution as a recipe. Storage is faked, but the terminal tools
 * read the process-wide registry from pty/terminal_registry.hpp, which the tests fill directly.
 * The tests pin down argument defaults, the character cap with its truncation marker, exact id
 * matching, trimming rules and the order of store calls.
 */
#include "commands/ai_tools/context_tools.hpp"

#include <gtest/gtest.h>

#include "commands/ai_tools/dispatch.hpp"
#include "fakes.hpp"
#include "pty/terminal_registry.hpp"

namespace tarnwick {
namespace {

using json::Json;
using testing::FakeRunner;
using testing::FakeStorage;

// Fixed shell, status and start time; exit code, duration, recipe, finish time and output stay
// unset and show up as null or empty in results.
ExecutionHistory execution(std::string id, std::string command) {
  ExecutionHistory e;
  e.id = std::move(id);
  e.command_text = std::move(command);
  e.shell = "zsh";
  e.status = "completed";
  e.started_at = "2026-01-02 03:04:05";
  return e;
}

TEST(GetRecentExecutionsTool, LimitIsPassedOnUnclampedOrDefaultsToTen) {
  // limit is what the store is asked for: a JSON integer within int64 is passed on unclamped, even
  // -3 or 0, while 2.5, 5.0, "5" and 2^63 fall back to 10.
  struct Case {
    const char* args;
    std::int64_t limit;
  } const cases[] = {
      {R"({})", 10},         {R"({"limit":2.5})", 10}, {R"({"limit":5.0})", 10}, {R"({"limit":"5"})", 10},
      {R"({"limit":-3})", -3}, {R"({"limit":0})", 0},   {R"({"limit":5000})", 5000},
      {R"({"limit":9223372036854775808})", 10},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    FakeRunner runner;
    // The fake holds no executions, so the count is 0 for every limit.
    EXPECT_EQ(run_tool("get_recent_executions", Json::parse(c.args), storage, runner)["count"], 0) << c.args;
    EXPECT_EQ(storage.requested_limits, std::vector<std::int64_t>{c.limit}) << c.args;
  }
}

TEST(GetRecentExecutionsTool, SummariesInStoreOrderOrTheStoreError) {
  FakeStorage storage;
  FakeRunner runner;
  // Ids b then a: results keep the store's order rather than sorting.
  storage.executions = {execution("b", "ls"), execution("a", "pwd")};
  // Summaries leave output out, so this text never appears.
  storage.executions[0].output = "not in a summary";
  EXPECT_EQ(run_tool("get_recent_executions", Json::object(), storage, runner).dump(),
            R"({"count":2,"executions":[)"
            R"({"execution_id":"b","command":"ls","shell":"zsh","status":"completed","exit_code":null,)"
            R"("started_at":"2026-01-02 03:04:05","duration_ms":null,"recipe_id":null},)"
            R"({"execution_id":"a","command":"pwd","shell":"zsh","status":"completed","exit_code":null,)"
            R"("started_at":"2026-01-02 03:04:05","duration_ms":null,"recipe_id":null}]})");
  // Naming the method makes the fake fail it; the store's error becomes the tool's "error".
  storage.failing = {"get_recent_executions"};
  EXPECT_EQ(run_tool("get_recent_executions", Json::object(), storage, runner),
            Json::object({{"error", "get_recent_executions failed"}}));
}

TEST(GetExecutionTool, AppendsCappedOutputAndFinishTime) {
  FakeStorage storage;
  FakeRunner runner;
  ExecutionHistory done = execution("e1", "make");
  done.exit_code = 2;
  done.duration_ms = 1500;
  done.recipe_id = "r1";
  done.finished_at = "2026-01-02 03:04:07";
  // 8001 characters against a cap of 8000: the leading "x" is dropped and the marker reports 1
  // character.
  done.output = "x" + std::string(8000, 'y');
  done.error_output = "oops";
  // The second id has a leading space, so the lookup of "e2" below finds nothing: ids are not
  // trimmed.
  storage.executions = {done, execution(" e2", "ls")};
  EXPECT_EQ(run_tool("get_execution", Json::parse(R"({"execution_id":"e1"})"), storage, runner).dump(),
            R"({"execution_id":"e1","command":"make","shell":"zsh","status":"completed","exit_code":2,)"
            R"("started_at":"2026-01-02 03:04:05","duration_ms":1500,"recipe_id":"r1",)"
            R"("stdout":"[... 1 earlier characters truncated ...]\n)" +
                std::string(8000, 'y') + R"(","stderr":"oops","finished_at":"2026-01-02 03:04:07"})");
  // Missing output gives empty strings and a missing finish time gives null.
  const Json bare = run_tool("get_execution", Json::parse(R"({"execution_id":" e2"})"), storage, runner);
  EXPECT_EQ(bare["stdout"], "");
  EXPECT_EQ(bare["stderr"], "");
  EXPECT_EQ(bare["finished_at"], nullptr);
  EXPECT_EQ(run_tool("get_execution", Json::parse(R"({"execution_id":"e2"})"), storage, runner),
            Json::object({{"error", "No execution with id 'e2'"}}));
}

TEST(TerminalTools, ReadWhatAHostInThisProcessRegistered) {
  // The registry is shared by the whole test process, so this test uses its own session names and
  // looks for its entry instead of comparing the full list.
  register_terminal_session("tools-test-session", "bash", std::nullopt);
  std::string output;
  for (int i = 1; i <= 1500; ++i) output += std::to_string(i) + "\n";
  append_terminal_output("tools-test-session", output);

  FakeStorage storage;
  FakeRunner runner;
  const Json sessions = run_tool("list_terminal_sessions", Json::object(), storage, runner);
  EXPECT_TRUE(std::ranges::count(sessions["sessions"], Json::parse(
                  R"({"session_id":"tools-test-session","launched_as":"bash","cwd":null})")) == 1)
      << sessions;
  EXPECT_EQ(sessions["count"], sessions["sessions"].size());

  // first_line traces the line count: none, -1, 2.0 or "50" give 100 lines (1401..1500), 0 gives
  // one line (1500), 7 gives 1494..1500, and 5000 is capped at 1000 lines (501..1500).
  struct Case {
    const char* lines;
    std::string first_line;
  } const cases[] = {
      {"", "1401"},        {R"(,"lines":0)", "1500"},   {R"(,"lines":7)", "1494"},
      {R"(,"lines":5000)", "501"}, {R"(,"lines":-1)", "1401"}, {R"(,"lines":2.0)", "1401"},
      {R"(,"lines":"50")", "1401"},
  };
  for (const auto& c : cases) {
    const Json result = run_tool(
        "get_terminal_buffer", Json::parse(std::string(R"({"session_id":"tools-test-session")") + c.lines + "}"),
        storage, runner);
    ASSERT_EQ(result["session_id"], "tools-test-session") << c.lines;
    const std::string buffer = result["buffer"].get<std::string>();
    EXPECT_EQ(buffer.substr(0, buffer.find('\n')), c.first_line) << c.lines;
    EXPECT_TRUE(buffer.ends_with("1500")) << c.lines;
  }
  std::string wide;
  // 9000 repetitions of a two-byte sequence; the expected tail keeps 8000 repetitions and reports
  // 1000 characters dropped, so the cap counts characters, not bytes.
  for (int i = 0; i < 9000; ++i) wide += "\xC3\xA9";
  register_terminal_session("tools-test-wide", "zsh", "/tmp");
  append_terminal_output("tools-test-wide", wide);
  std::string tail;
  for (int i = 0; i < 8000; ++i) tail += "\xC3\xA9";
  EXPECT_EQ(run_tool("get_terminal_buffer", Json::parse(R"({"session_id":"tools-test-wide"})"), storage, runner)["buffer"],
            "[... 1000 earlier characters truncated ...]\n" + tail);

  // Session ids are matched exactly; the padded name is unknown.
  EXPECT_EQ(run_tool("get_terminal_buffer", Json::parse(R"({"session_id":" tools-test-session"})"), storage, runner),
            Json::object({{"error",
                           "No open terminal session ' tools-test-session'. Call list_terminal_sessions first."}}));
}

TEST(SaveExecutionAsRecipeTool, SavesTheRecordedOrOverridingCommand) {
  // No override or a blank one saves the recorded command as it was, padding included; a non-blank
  // override is saved trimmed.
  struct Case {
    const char* extra;
    const char* saved;
  } const cases[] = {
      {"", "  git log --oneline "},
      {R"(,"command_override":"   ")", "  git log --oneline "},
      {R"(,"command_override":"  git log -5  ")", "git log -5"},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    FakeRunner runner;
    ExecutionHistory recorded = execution("e1", "  git log --oneline ");
    storage.executions = {recorded};
    const Json result = run_tool(
        "save_execution_as_recipe",
        Json::parse(std::string(R"({"execution_id":"e1","title":" Log ","technology":"git")") + c.extra + "}"),
        storage, runner);
    // The title " Log " comes back trimmed, while original_command keeps the recorded padding.
    EXPECT_EQ(result.dump(), std::string(R"({"created":true,"id":"recipe-1","title":"Log",)") +
                                 R"("original_command":"  git log --oneline ","saved_command":)" +
                                 Json(c.saved).dump() + "}")
        << c.extra;
    ASSERT_EQ(storage.created_recipes.size(), 1u);
    const CreateRecipePayload& p = storage.created_recipes[0];
    // One command at position 0, with the shell copied from the execution and no working
    // directory.
    EXPECT_EQ(p.commands, (std::vector<CreateRecipeCommandPayload>{{c.saved, "zsh", std::nullopt, 0}}));
    EXPECT_EQ(p.technology, "git");
    EXPECT_EQ(p.collection_id, "collection-1");
    // The fake starts with no collection, so one is created between listing the collections and
    // creating the recipe.
    EXPECT_EQ(storage.calls,
              (std::vector<std::string>{"get_execution", "get_collections", "create_collection", "create_recipe"}));
  }
}

TEST(SaveExecutionAsRecipeTool, FailuresAfterTheChecks) {
  // collection_created tells whether the failure came after a collection was made: a missing
  // execution stops first, while a blank recorded command is refused only when the recipe is
  // built, leaving the new collection behind.
  struct Case {
    const char* args;
    const char* recorded_command;
    const char* error;
    bool collection_created;
  } const cases[] = {
      {R"({"execution_id":"missing","title":"t"})", "ls", "No execution with id 'missing'", false},
      {R"({"execution_id":"e1","title":"t"})", "  ", "Command text at index 0 cannot be empty", true},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    FakeRunner runner;
    storage.executions = {execution("e1", c.recorded_command)};
    EXPECT_EQ(run_tool("save_execution_as_recipe", Json::parse(c.args), storage, runner),
              Json::object({{"error", c.error}}))
        << c.args;
    EXPECT_TRUE(storage.created_recipes.empty());
    EXPECT_EQ(storage.created_collections.size(), c.collection_created ? 1u : 0u) << c.args;
  }
}

}  // namespace
}  // namespace tarnwick
