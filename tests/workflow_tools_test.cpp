// The workflow tools over the in-memory store and the recording runner: what
// each tool hands the store, the shape of its answer, and that a refused call
// reaches neither the store nor the runner. The real server running them is
// tested in e2e/workflow_tools_test.cpp.
#include "commands/ai_tools/workflow_tools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ai_tools/dispatch.hpp"
#include "fakes.hpp"

namespace tarnwick {
namespace {

using json::Json;
using testing::FakeRunner;
using testing::FakeStorage;

// This is the shape every refused or failed call takes in these tests: an object with only an
// "error" key.
Json error(std::string_view message) { return Json::object({{"error", message}}); }

// Only the fields the tools show are set. retry_count keeps its default, which is why the expected
// JSON below has "retry_count":0.
WorkflowStep stored_step(std::string id, std::string command, std::optional<std::string> cwd = std::nullopt) {
  WorkflowStep s;
  s.id = std::move(id);
  s.workflow_id = "w1";
  s.name = s.id + " name";
  s.command_text = std::move(command);
  s.shell = "bash";
  s.working_directory = std::move(cwd);
  s.on_failure = "continue";
  s.condition = "always";
  return s;
}

// "Deploy" (id w1) with a step that removes a directory in " /srv " and one
// that runs where the server runs.
Workflow deploy() {
  Workflow w;
  w.id = "w1";
  w.name = "Deploy";
  w.description = "to staging";
  w.created_at = "2026-01-01T00:00:00+00:00";
  w.updated_at = "2026-02-03T04:05:06.789+00:00";
  // The spaces in " /srv " survive get, list and run, showing that no tool trims a working
  // directory. "rm -rf build" is what the dry run flags.
  w.steps = {stored_step("s1", "rm -rf build", " /srv "), stored_step("s2", "make")};
  return w;
}

// Each refusal comes before anything reaches the store or the runner; an
// update of an unknown id with a bad payload reports the payload.
TEST(WorkflowTools, RefusedArgumentsReachNeitherStoreNorRunner) {
  // A workflow_id that is missing, not a string, null, an array or only white space (U+3000
  // included) counts as absent. A name of NBSP and a space counts as absent too. Steps without a
  // non-blank command_text are dropped before the step count is checked.
  struct Case {
    const char* tool;
    const char* args;
    const char* message;
  } const cases[] = {
      {"get_workflow", R"({})", "workflow_id is required"},
      {"get_workflow", R"({"workflow_id":7})", "workflow_id is required"},
      {"dry_run_workflow", R"({"workflow_id":" \t\u3000"})", "workflow_id is required"},
      {"run_workflow", R"({"workflow_id":null})", "workflow_id is required"},
      {"run_workflow", R"({"workflow_id":["w1"]})", "workflow_id is required"},
      {"create_workflow", R"({"steps":[{"command_text":"ls"}]})", "name is required"},
      {"create_workflow", R"({"name":"\u00a0 ","steps":[{"command_text":"ls"}]})", "name is required"},
      {"create_workflow", R"({"name":"W","steps":[{"name":"no command"},{"command_text":" "}]})",
       "A workflow must contain at least one step"},
      {"create_workflow", R"({"name":"W","steps":[{"command_text":"ls","condition":"never"}]})",
       "Step 1 has an unknown condition 'never'. Expected one of: always, on_success, on_failure"},
      {"update_workflow", R"({"name":"W","steps":[{"command_text":"ls"}]})", "workflow_id is required"},
      {"update_workflow", R"({"workflow_id":"w1","steps":[{"command_text":"ls"}]})", "name is required"},
      {"update_workflow", R"({"workflow_id":"nope","name":"W"})", "A workflow must contain at least one step"},
      {"update_workflow", R"({"workflow_id":"w1","name":"W","steps":[{"command_text":"ls","retry_count":11}]})",
       "Step 1 retry_count must be between 0 and 10"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh store holding deploy() and a fresh runner, so the recorded calls and
    // runs belong to that case alone.
    FakeStorage storage;
    storage.workflows = {deploy()};
    FakeRunner runner;
    EXPECT_EQ(run_tool(c.tool, Json::parse(c.args), storage, runner), error(c.message)) << c.tool << " " << c.args;
    // No store call at all, not even for the unknown id "nope", proves the payload is checked
    // before any lookup.
    EXPECT_TRUE(storage.calls.empty()) << c.tool << " " << c.args;
    EXPECT_TRUE(runner.runs.empty()) << c.tool << " " << c.args;
  }
}

TEST(WorkflowTools, StoreFailuresBecomeTheAnswerAndNothingRuns) {
  struct Case {
    const char* tool;
    const char* args;
    const char* failing;
  } const cases[] = {
      {"list_workflows", R"({})", "get_workflows"},
      {"get_workflow", R"({"workflow_id":"w1"})", "get_workflow"},
      {"dry_run_workflow", R"({"workflow_id":"w1"})", "get_workflow"},
      {"run_workflow", R"({"workflow_id":"w1"})", "get_workflow"},
      {"create_workflow", R"({"name":"W","steps":[{"command_text":"ls"}]})", "create_workflow"},
      {"update_workflow", R"({"workflow_id":"w1","name":"W","steps":[{"command_text":"ls"}]})", "update_workflow"},
  };
  for (const Case& c : cases) {
    FakeStorage storage;
    storage.workflows = {deploy()};
    // Each case makes the one store method the tool depends on fail. The expected answer is that
    // method's name followed by " failed", so the store's message is passed on unchanged.
    storage.failing = {c.failing};
    FakeRunner runner;
    EXPECT_EQ(run_tool(c.tool, Json::parse(c.args), storage, runner), error(std::string(c.failing) + " failed"))
        << c.tool;
    // Exactly one recorded call shows the tool stops at the failure. It also shows update_workflow
    // makes no get_workflow lookup of its own first.
    EXPECT_EQ(storage.calls, std::vector<std::string>{c.failing}) << c.tool;
    EXPECT_TRUE(runner.runs.empty()) << c.tool;
  }
}

TEST(CreateWorkflowTool, HandsTheStoreTheTrimmedNameAndTheStepsAsParsed) {
  FakeStorage storage;
  FakeRunner runner;
  // The first step has no command_text and is dropped. The last step's retry_count, 4294967297,
  // does not fit a 32-bit integer.
  const Json args = Json::parse(R"({
    "name": "\u3000 Build \t", "description": "  notes  ",
    "steps": [
      {"name": "left out, no command"},
      {"name": " one ", "command_text": " make ", "shell": "", "working_directory": "  ", "on_failure": "retry",
       "retry_count": 2, "condition": "on_success", "timeout_ms": 500},
      {"command_text": "ls", "working_directory": " /srv ", "retry_count": 4294967297}
    ]})");
  // "workflow-1" is the id the fake store assigns. "steps":2 counts only the kept steps, and the
  // name loses its U+3000 and tab.
  EXPECT_EQ(run_tool("create_workflow", args, storage, runner).dump(),
            R"({"created":true,"workflow_id":"workflow-1","name":"Build","steps":2})");

  // Step names, commands and an empty shell are passed as given. A working_directory of only
  // spaces is left out, but " /srv " keeps its spaces.
  CreateWorkflowStepPayload one;
  one.name = " one ";
  one.command_text = " make ";
  one.shell = "";
  one.on_failure = "retry";
  one.retry_count = 2;
  one.condition = "on_success";
  one.timeout_ms = 500;
  // order_index is the step's position in the input array, so the dropped first step still uses
  // index 0 and the kept steps get 1 and 2.
  one.order_index = 1;
  CreateWorkflowStepPayload two;
  two.command_text = "ls";
  two.working_directory = " /srv ";
  // The oversized retry_count is neither refused nor carried over; the step keeps the payload's
  // default.
  two.order_index = 2;
  ASSERT_EQ(storage.created_workflows.size(), 1u);
  // The description arrives trimmed, from "  notes  " to "notes".
  EXPECT_EQ(storage.created_workflows[0], (CreateWorkflowPayload{"Build", "notes", {one, two}}));
  EXPECT_EQ(storage.calls, std::vector<std::string>{"create_workflow"});
  EXPECT_TRUE(runner.runs.empty());
}

TEST(UpdateWorkflowTool, HandsTheStoreTheIdAsGivenAndAWholeNewPayload) {
  FakeStorage storage;
  storage.workflows = {deploy()};
  FakeRunner runner;
  // No description given: the stored one is cleared, not kept.
  EXPECT_EQ(run_tool("update_workflow",
                     Json::parse(R"({"workflow_id":"w1","name":" New ","steps":[{"command_text":"echo 3"}]})"), storage,
                     runner)
                .dump(),
            R"({"updated":true,"workflow_id":"w1","name":"New","steps":1})");
  CreateWorkflowStepPayload step;
  step.command_text = "echo 3";
  // With the only step at position 0, order_index here is 0, not 1.
  step.order_index = 0;
  ASSERT_EQ(storage.updated_workflows.size(), 1u);
  EXPECT_EQ(storage.updated_workflows[0].first, "w1");
  EXPECT_EQ(storage.updated_workflows[0].second, (CreateWorkflowPayload{"New", std::nullopt, {step}}));

  // The id is not trimmed; the store's refusal is the answer.
  EXPECT_EQ(
      run_tool("update_workflow", Json::parse(R"({"workflow_id":" w1","name":"x","steps":[{"command_text":"ls"}]})"),
               storage, runner),
      error("No workflow with id ' w1'"));
  // The call reached the store with the untrimmed id. The fake store's refusal then became the
  // error answer unchanged.
  ASSERT_EQ(storage.updated_workflows.size(), 2u);
  EXPECT_EQ(storage.updated_workflows[1].first, " w1");
  // Both updates go straight to update_workflow, with no prior read to check that the id exists.
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"update_workflow", "update_workflow"}));
}

TEST(ReadingWorkflowTools, AnswerWhatTheStoreGaveInKeyOrder) {
  FakeStorage storage;
  Workflow empty;
  empty.id = "w0";
  // The name has spaces around it and nothing else is set except updated_at. The listing shows the
  // name untrimmed, the description as null and steps as [].
  empty.name = " Empty ";
  empty.updated_at = "2026-01-01T00:00:00+00:00";
  storage.workflows = {empty, deploy()};
  FakeRunner runner;

  const std::string w1 =
      R"({"workflow_id":"w1","name":"Deploy","description":"to staging","updated_at":"2026-02-03T04:05:06.789+00:00",)"
      R"("steps":[{"name":"s1 name","command_text":"rm -rf build","shell":"bash","working_directory":" /srv ",)"
      R"("on_failure":"continue","retry_count":0,"condition":"always"},)"
      R"({"name":"s2 name","command_text":"make","shell":"bash","working_directory":null,)"
      R"("on_failure":"continue","retry_count":0,"condition":"always"}]})";
  // In the store's order.
  EXPECT_EQ(run_tool("list_workflows", Json::object(), storage, runner).dump(),
            R"({"count":2,"workflows":[{"workflow_id":"w0","name":" Empty ","description":null,)"
            R"("updated_at":"2026-01-01T00:00:00+00:00","steps":[]},)" +
                w1 + "]}");
  EXPECT_EQ(run_tool("get_workflow", Json::parse(R"({"workflow_id":"w1"})"), storage, runner).dump(), w1);

  // Only some fields of the preview are checked. is_safe is false because of the warning on step
  // s1's recursive rm.
  const Json preview = run_tool("dry_run_workflow", Json::parse(R"({"workflow_id":"w1"})"), storage, runner);
  EXPECT_EQ(preview["workflow_id"], "w1");
  EXPECT_EQ(preview["is_safe"], false);
  ASSERT_EQ(preview["steps"].size(), 2u);
  EXPECT_EQ(preview["steps"][0]["step_id"], "s1");
  EXPECT_EQ(preview["steps"][0]["warnings"], Json::array({"Dangerous directory removal: 'rm' with recursive flags"}));

  // list reads all workflows once, and get and dry run each read by id "w1". The runner stays
  // unused because none of the three executes anything.
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"get_workflows", "get_workflow", "get_workflow"}));
  EXPECT_EQ(storage.requested_ids, (std::vector<std::string>{"w1", "w1"}));
  EXPECT_TRUE(runner.runs.empty());
}

// The run works on the one copy it read before the first step.
TEST(RunWorkflowTool, ReadsTheWorkflowOnceAndRunsTheStepsAsStored) {
  FakeStorage storage;
  storage.workflows = {deploy()};
  // The runner is scripted per command: "rm -rf build" exits 1 with "denied\n" on stderr, and
  // "make" is refused with an error string.
  FakeRunner runner({{"rm -rf build", {CommandOutput{"", "denied\n", 1}}},
                     {"make", {std::unexpected("Security Violation: refused")}}});
  // Both steps' on_failure is "continue", so the first step's exit code 1 does not stop the
  // second. A finished command reports exit_code, stdout and stderr, and a refused one reports
  // only "error".
  EXPECT_EQ(run_tool("run_workflow", Json::parse(R"({"workflow_id":"w1"})"), storage, runner).dump(),
            R"({"workflow":"Deploy","results":[)"
            R"({"step":"s1 name","command":"rm -rf build","attempt":1,"exit_code":1,"stdout":"","stderr":"denied\n"},)"
            R"({"step":"s2 name","command":"make","attempt":1,"error":"Security Violation: refused"}]})");
  // One get_workflow call for the whole run means the steps come from a single read.
  EXPECT_EQ(storage.calls, std::vector<std::string>{"get_workflow"});
  // Each command reaches the runner with its stored working directory: " /srv " with its spaces
  // kept, and none for s2.
  EXPECT_EQ(runner.runs, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"rm -rf build", " /srv "},
                                                                                          {"make", std::nullopt}}));
}

}  // namespace
}  // namespace tarnwick
