/*
 * Tests the workflow runner and the workflow preview against a scripted fake runner. The fake
 * runner maps each command line to a queue of outcomes and records every call. Each table case
 * builds a workflow, runs it, then checks two things: the exact sequence of commands the fake
 * received and the JSON array of result entries. The preview tests check per-step safety
 * judgements, warnings and the exact JSON text of a preview without running anything.
 */
#include "commands/workflows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes.hpp"

namespace tarnwick {
namespace {

using testing::FakeRunner;
using Outcome = FakeRunner::Outcome;

// A completed run with empty output, so the expected entries only need to vary the exit code.
Outcome exits(std::int32_t code) { return CommandOutput{.stdout_text = "", .stderr_text = "", .exit_code = code}; }
// A runner error rather than an exit code; the runner result treats this as a failed attempt and
// reports the text under "error".
Outcome refused(std::string text) { return std::unexpected(std::move(text)); }

// The command line of each step is its name, so scripts and expectations
// read alike.
WorkflowStep step(std::string name, std::string on_failure = "abort", std::int32_t retry_count = 0,
                  std::string condition = "always") {
  // Every field the runner or preview reads is set, so no case depends on a default.
  WorkflowStep s;
  s.id = "id-" + name;
  s.workflow_id = "wf";
  // The name is copied into the command before the move on the next line empties it; swapping
  // these two lines would leave an empty command.
  s.command_text = name;
  s.name = std::move(name);
  s.shell = "bash";
  s.on_failure = std::move(on_failure);
  s.retry_count = retry_count;
  s.condition = std::move(condition);
  return s;
}

// The id "wf" and name "Deploy" are fixed here because the preview tests compare against them.
Workflow workflow_of(std::vector<WorkflowStep> steps) {
  Workflow w;
  w.id = "wf";
  w.name = "Deploy";
  w.created_at = "2026-01-01T00:00:00+00:00";
  w.updated_at = w.created_at;
  w.steps = std::move(steps);
  return w;
}

// Expected entry for a step that produced an exit code; keys are inserted in the order the result
// must carry them (see the key-order check below).
json::Json ran(const std::string& name, std::uint64_t attempt, std::int32_t exit_code) {
  json::Json e = json::Json::object();
  e["step"] = name;
  e["command"] = name;
  // Stored as unsigned 64-bit so it equals the runner's unsigned attempt count, which the output
  // test checks with is_number_unsigned.
  e["attempt"] = attempt;
  e["exit_code"] = exit_code;
  e["stdout"] = "";
  e["stderr"] = "";
  return e;
}

// A step whose final attempt was a runner error carries "error" in place of exit_code, stdout and
// stderr.
json::Json errored(const std::string& name, std::uint64_t attempt, const std::string& error) {
  json::Json e = json::Json::object();
  e["step"] = name;
  e["command"] = name;
  e["attempt"] = attempt;
  e["error"] = error;
  return e;
}

// The reason repeats the condition word verbatim, trailing blanks or capitals included.
json::Json skipped(const std::string& name, const std::string& condition) {
  json::Json e = json::Json::object();
  e["step"] = name;
  e["skipped"] = true;
  e["reason"] = "condition '" + condition + "' not met";
  return e;
}

// Appended once, after the step whose failure stopped the run under a non-continue policy.
json::Json aborted(const std::string& name) {
  json::Json e = json::Json::object();
  e["aborted_after"] = name;
  return e;
}

TEST(RunWorkflowSteps, ConditionsPoliciesAndRetries) {
  struct Case {
    const char* what;
    std::vector<WorkflowStep> steps;
    FakeRunner::Script script;
    std::vector<std::string> expected_calls;
    std::vector<json::Json> expected;
  };
  // Retry clamping: a negative count still makes one attempt and 50 makes eleven, so the count is
  // bounded to 0..10 and attempts are count+1. Only the final attempt's entry appears, carrying
  // its attempt number. For example, "retry", 3 with exit 7 gives four calls and one entry with
  // attempt 4. A skipped step leaves the previous outcome in force for the next condition. Any
  // exit code other than zero, -1 included, counts as failure.
  const Case cases[] = {
      {"no steps", {}, {}, {}, {}},
      {"first step runs whatever its condition",
       {step("a", "abort", 0, "on_failure"), step("b", "abort", 0, "on_success")},
       {},
       {"a", "b"},
       {ran("a", 1, 0), ran("b", 1, 0)}},
      {"a first step on_success runs too", {step("a", "abort", 0, "on_success")}, {}, {"a"}, {ran("a", 1, 0)}},
      {"a skipped step keeps the previous outcome",
       {step("a", "continue"), step("b", "abort", 0, "on_success"), step("c", "abort", 0, "on_failure")},
       {{"a", {exits(2)}}},
       {"a", "c"},
       {ran("a", 1, 2), skipped("b", "on_success"), ran("c", 1, 0)}},
      {"after a success on_failure is skipped and on_success runs",
       {step("a"), step("b", "abort", 0, "on_failure"), step("c", "abort", 0, "on_success")},
       {},
       {"a", "c"},
       {ran("a", 1, 0), skipped("b", "on_failure"), ran("c", 1, 0)}},
      {"abort stops the run and later steps never run",
       {step("a"), step("b"), step("c")},
       {{"b", {exits(1)}}},
       {"a", "b"},
       {ran("a", 1, 0), ran("b", 1, 1), aborted("b")}},
      {"retry with count 0 makes one attempt",
       {step("a", "retry", 0)},
       {{"a", {exits(1)}}},
       {"a"},
       {ran("a", 1, 1), aborted("a")}},
      {"retry with count 3 on a failing command makes four attempts",
       {step("a", "retry", 3), step("b")},
       {{"a", {exits(7)}}},
       {"a", "a", "a", "a"},
       {ran("a", 4, 7), aborted("a")}},
      {"a negative retry count makes one attempt",
       {step("a", "retry", -5)},
       {{"a", {exits(1)}}},
       {"a"},
       {ran("a", 1, 1), aborted("a")}},
      {"a retry count above 10 makes eleven attempts",
       {step("a", "retry", 50)},
       {{"a", {exits(1)}}},
       std::vector<std::string>(11, "a"),
       {ran("a", 11, 1), aborted("a")}},
      {"abort and continue ignore the retry count",
       {step("a", "continue", 5), step("b", "abort", 5)},
       {{"a", {exits(1)}}, {"b", {exits(1)}}},
       {"a", "b"},
       {ran("a", 1, 1), ran("b", 1, 1), aborted("b")}},
      {"retry stops at the first success, a runner error being a failed attempt",
       {step("a", "retry", 3), step("b")},
       {{"a", {refused("Command blocked by policy"), exits(0)}}},
       {"a", "a", "b"},
       {ran("a", 2, 0), ran("b", 1, 0)}},
      {"a runner error on the last attempt is reported under error",
       {step("a", "retry", 1)},
       {{"a", {exits(3), refused("Failed to run command: boom")}}},
       {"a", "a"},
       {errored("a", 2, "Failed to run command: boom"), aborted("a")}},
      {"a runner error under continue is a failure for the next condition",
       {step("a", "continue"), step("b", "abort", 0, "on_failure")},
       {{"a", {refused("refused")}}},
       {"a", "b"},
       {errored("a", 1, "refused"), ran("b", 1, 0)}},
      {"policy words are exact: Continue with a capital aborts",
       {step("a", "Continue"), step("b")},
       {{"a", {exits(1)}}},
       {"a"},
       {ran("a", 1, 1), aborted("a")}},
      {"policy words are exact: a leading blank aborts",
       {step("a", " continue"), step("b")},
       {{"a", {exits(1)}}},
       {"a"},
       {ran("a", 1, 1), aborted("a")}},
      {"unknown policy stop aborts",
       {step("a", "stop"), step("b")},
       {{"a", {exits(1)}}},
       {"a"},
       {ran("a", 1, 1), aborted("a")}},
      {"condition words are exact: On_Success and a trailing blank always run",
       {step("a", "continue"), step("b", "continue", 0, "On_Success"), step("c", "abort", 0, "on_success ")},
       {{"a", {exits(1)}}},
       {"a", "b", "c"},
       {ran("a", 1, 1), ran("b", 1, 0), ran("c", 1, 0)}},
      {"a signal (-1) is a failure",
       {step("a", "continue"), step("b", "abort", 0, "on_failure")},
       {{"a", {exits(-1)}}},
       {"a", "b"},
       {ran("a", 1, -1), ran("b", 1, 0)}},
      {"skipped last step gives no abort",
       {step("a", "continue"), step("b", "abort", 0, "on_success")},
       {{"a", {exits(1)}}},
       {"a"},
       {ran("a", 1, 1), skipped("b", "on_success")}},
  };
  // A fresh runner per case keeps scripts and call logs from leaking between cases.
  for (const Case& c : cases) {
    FakeRunner runner(c.script);
    const json::Json results = run_workflow_steps(workflow_of(c.steps), runner);
    // The call list proves which steps ran and how many attempts each made, which the result
    // entries alone do not show.
    EXPECT_EQ(runner.commands(), c.expected_calls) << c.what;
    // The dumped JSON is printed so a mismatch shows the full actual result.
    EXPECT_EQ(results, json::Json(c.expected)) << c.what << "\n" << json::dump(results);
  }
}

TEST(RunWorkflowSteps, PassesCommandAndDirectoryAsStoredAndCopiesOutputWhole) {
  // Surrounding blanks in the command must reach the runner untouched; the step name is identical
  // to this command, so the result's "step" field keeps them too.
  WorkflowStep a = step("  echo a  ");
  // A blank-only directory is still passed as present, not turned into nullopt.
  a.working_directory = "   ";
  WorkflowStep b = step("b");
  b.working_directory = " /tmp ";
  // No directory is set here, so the runner must receive nullopt for this step.
  WorkflowStep c = step("c");

  // A large output checks that stdout is copied whole, not truncated.
  const std::string big(100000, 'x');
  FakeRunner runner({{"b", {CommandOutput{.stdout_text = big, .stderr_text = "warn\n", .exit_code = 0}}}});
  const json::Json results = run_workflow_steps(workflow_of({a, b, c}), runner);

  EXPECT_EQ(runner.runs, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                             {"  echo a  ", "   "}, {"b", " /tmp "}, {"c", std::nullopt}}));
  // One entry per step and no "aborted_after", since every step exits 0.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["step"], "  echo a  ");
  EXPECT_EQ(results[1]["stdout"].get<std::string>(), big);
  EXPECT_EQ(results[1]["stderr"], "warn\n");
  // Key order is part of the result.
  std::vector<std::string> keys;
  // Iterating items() yields insertion order, which must match the order used in ran().
  for (const auto& [key, value] : results[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"step", "command", "attempt", "exit_code", "stdout", "stderr"}));
  EXPECT_TRUE(results[1]["attempt"].is_number_unsigned());
}

// These texts must match the preview's warnings character for character.
constexpr const char* kRmWarning = "Dangerous directory removal: 'rm' with recursive flags";
constexpr const char* kSudoWarning =
    "Elevation of privileges detected ('sudo'). Execution will require administrative credentials.";

// The steps cover an untrimmed template command, an empty directory, an unsafe command on a
// non-default shell, two warnings on one command and a plain safe step.
TEST(PreviewWorkflow, JudgesEveryStepAsStoredWithoutRunningIt) {
  WorkflowStep first = step("echo {{name}}  ", "abort", 0, "on_failure");
  first.working_directory = "";
  WorkflowStep second = step("rm -rf build");
  second.shell = "zsh";
  second.working_directory = "/srv";
  WorkflowStep third = step("sudo rm -rf build", "continue", 0, "on_success");
  WorkflowStep fourth = step("echo hi");

  const WorkflowPreview preview = preview_workflow(workflow_of({first, second, third, fourth}));

  EXPECT_EQ(preview.workflow_id, "wf");
  EXPECT_EQ(preview.name, "Deploy");
  // A single unsafe step makes the whole preview unsafe.
  EXPECT_FALSE(preview.is_safe);
  ASSERT_EQ(preview.steps.size(), 4u);
  const StepPreview& p0 = preview.steps[0];
  EXPECT_EQ(p0.step_id, "id-echo {{name}}  ");
  EXPECT_EQ(p0.command_text, "echo {{name}}  ");
  // An empty directory string stays present, distinct from the nullopt of the fourth step.
  EXPECT_EQ(p0.working_directory, std::optional<std::string>(""));
  EXPECT_EQ(p0.condition, "on_failure");
  EXPECT_TRUE(p0.is_safe);
  EXPECT_TRUE(p0.warnings.empty());
  EXPECT_EQ(preview.steps[1].shell, "zsh");
  EXPECT_EQ(preview.steps[1].working_directory, std::optional<std::string>("/srv"));
  EXPECT_FALSE(preview.steps[1].is_safe);
  EXPECT_EQ(preview.steps[1].warnings, (std::vector<std::string>{kRmWarning}));
  EXPECT_EQ(preview.steps[2].on_failure, "continue");
  // Both rules fire on one command, with the rm warning listed before the sudo warning.
  EXPECT_EQ(preview.steps[2].warnings, (std::vector<std::string>{kRmWarning, kSudoWarning}));
  EXPECT_EQ(preview.steps[3].working_directory, std::nullopt);
  EXPECT_TRUE(preview.steps[3].is_safe);
}

// With no steps there is nothing to flag, so the preview is safe and its steps array is empty.
TEST(PreviewWorkflow, NoStepsIsSafe) {
  const WorkflowPreview preview = preview_workflow(workflow_of({}));
  EXPECT_TRUE(preview.is_safe);
  EXPECT_EQ(json::dump(preview.to_json()), R"({"workflow_id":"wf","name":"Deploy","steps":[],"is_safe":true})");
}

// Names and directories with blanks, an empty shell and an empty warnings list must all come out
// unchanged.
TEST(WorkflowPreviewToJson, KeysInOrderAndNullOnlyForAbsentDirectory) {
  WorkflowPreview preview{
      .workflow_id = "w1",
      .name = " n ",
      .steps = {StepPreview{.step_id = "s1",
                            .name = "a",
                            .command_text = "rm -rf x",
                            .shell = "default",
                            .working_directory = std::nullopt,
                            .on_failure = "abort",
                            .condition = "always",
                            .is_safe = false,
                            .warnings = {"w1", "w2"}},
                StepPreview{.step_id = "s2",
                            .name = "",
                            .command_text = "ls",
                            .shell = "",
                            .working_directory = " ",
                            .on_failure = "retry",
                            .condition = "on_success",
                            .is_safe = true,
                            .warnings = {}}},
      .is_safe = false,
  };
  // The expected text pins the key order and shows working_directory as null only when absent; a
  // blank string stays a string.
  EXPECT_EQ(json::dump(preview.to_json()),
            R"({"workflow_id":"w1","name":" n ","steps":[)"
            R"({"step_id":"s1","name":"a","command_text":"rm -rf x","shell":"default","working_directory":null,)"
            R"("on_failure":"abort","condition":"always","is_safe":false,"warnings":["w1","w2"]},)"
            R"({"step_id":"s2","name":"","command_text":"ls","shell":"","working_directory":" ",)"
            R"("on_failure":"retry","condition":"on_success","is_safe":true,"warnings":[]}],"is_safe":false})");
}

}  // namespace
}  // namespace tarnwick
