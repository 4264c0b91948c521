/*
 * Carries out a stored workflow's steps one after another through a CommandRunner, and builds a
 * dry-run preview of the same steps. run_workflow_steps carries the outcome of the last step that
 * ran into the condition check of the next, repeats a step as attempts_for allows, and stops at
 * the first failure whose policy is not continue. Every outcome goes into one JSON array.
 * preview_workflow asks the safety gate about each step, and WorkflowPreview::to_json writes the
 * verdicts through put_step_settings, so the settings appear in the same order as a stored step's.
 */
#include "commands/workflows.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "models/models.hpp"
#include "security/safety_gate.hpp"

namespace tarnwick {
namespace {

// The condition words are compared exactly: anything else, "always" and
// texts written by other programs included, lets the step run.
bool condition_holds(const std::string& condition, bool previous_succeeded) {
  if (condition == kConditionOnSuccess) return previous_succeeded;
  if (condition == kConditionOnFailure) return !previous_succeeded;
  return true;
}

// Only the retry policy repeats a step, and retry_count is clamped first: a count of 3 gives 4
// attempts, -2 gives 1, and a count above kMaxRetryCount gives kMaxRetryCount + 1.
int attempts_for(const WorkflowStep& step) {
  if (step.on_failure != kOnFailureRetry) return 1;
  return 1 + std::clamp<std::int32_t>(step.retry_count, 0, kMaxRetryCount);
}

json::Json step_entry(const WorkflowStep& step, int attempt) {
  json::Json entry = json::Json::object();
  entry["step"] = step.name;
  entry["command"] = step.command_text;
  entry["attempt"] = static_cast<std::uint64_t>(attempt);
  return entry;
}

}  // namespace

json::Json run_workflow_steps(const Workflow& workflow, CommandRunner& runner) {
  json::Json results = json::Json::array();
  std::optional<bool> previous_succeeded;  // none until the first step has run

  for (const WorkflowStep& step : workflow.steps) {
    // The first step always runs because previous_succeeded is still empty. A skipped step leaves
    // previous_succeeded unchanged, so the next condition is judged against the last step that
    // actually ran.
    if (previous_succeeded && !condition_holds(step.condition, *previous_succeeded)) {
      json::Json skipped = json::Json::object();
      skipped["step"] = step.name;
      skipped["skipped"] = true;
      skipped["reason"] = "condition '" + step.condition + "' not met";
      results.push_back(std::move(skipped));
      continue;
    }

    const int attempts = attempts_for(step);
    // The entry is rebuilt on every attempt, so only the last attempt's output reaches the
    // results, and its attempt field shows how many tries were made.
    json::Json entry;
    bool succeeded = false;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      auto output = runner.run(step.command_text, step.working_directory);
      entry = step_entry(step, attempt);
      if (output) {
        entry["exit_code"] = output->exit_code;
        entry["stdout"] = std::move(output->stdout_text);
        entry["stderr"] = std::move(output->stderr_text);
        // A nonzero exit status counts as a failure, just as a runner error does.
        succeeded = output->exit_code == 0;
      } else {
        entry["error"] = std::move(output.error());
        succeeded = false;
      }
      if (succeeded) break;
    }
    results.push_back(std::move(entry));
    previous_succeeded = succeeded;

    // A retry step that used up its attempts aborts too. The abort entry follows the failing
    // step's own entry, and the steps after it get no entry, not even a skipped one.
    if (!succeeded && step.on_failure != kOnFailureContinue) {
      json::Json aborted = json::Json::object();
      aborted["aborted_after"] = step.name;
      results.push_back(std::move(aborted));
      break;
    }
  }
  return results;
}

WorkflowPreview preview_workflow(const Workflow& workflow) {
  WorkflowPreview preview;
  preview.workflow_id = workflow.id;
  preview.name = workflow.name;
  preview.steps.reserve(workflow.steps.size());
  for (const WorkflowStep& step : workflow.steps) {
    // Each step is judged on its raw command text alone; the verdict's warnings are moved into the
    // preview.
    SafetyCheckResult verdict = check_command_safety(step.command_text);
    preview.steps.push_back(StepPreview{
        .step_id = step.id,
        .name = step.name,
        .command_text = step.command_text,
        .shell = step.shell,
        .working_directory = step.working_directory,
        .on_failure = step.on_failure,
        .condition = step.condition,
        .is_safe = verdict.is_safe,
        .warnings = std::move(verdict.warnings),
    });
  }
  // all_of over an empty range is true, so a workflow with no steps previews as safe.
  preview.is_safe = std::ranges::all_of(preview.steps, &StepPreview::is_safe);
  return preview;
}

json::Json WorkflowPreview::to_json() const {
  json::Json steps_json = json::Json::array();
  for (const StepPreview& step : steps) {
    json::Json s = json::Json::object();
    s["step_id"] = step.step_id;
    // A preview never shows retry_count, since StepPreview does not carry it.
    put_step_settings(s, step, std::nullopt);
    s["is_safe"] = step.is_safe;
    s["warnings"] = step.warnings;
    steps_json.push_back(std::move(s));
  }
  json::Json out = json::Json::object();
  out["workflow_id"] = workflow_id;
  out["name"] = name;
  out["steps"] = std::move(steps_json);
  out["is_safe"] = is_safe;
  return out;
}

}  // namespace tarnwick
