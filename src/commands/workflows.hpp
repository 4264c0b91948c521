// The workflow runner and the dry-run preview of a stored workflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_runner.hpp"
#include "json/json.hpp"
#include "models/models.hpp"

namespace tarnwick {

// Adds a step's settings to `out`, in the order in which the tools show them
// for a stored step and for a preview alike: "name", "command_text", "shell",
// "working_directory" (null when there is none), "on_failure", "retry_count"
// (only when given), "condition". `Step` is a WorkflowStep or a StepPreview.
template <class Step>
void put_step_settings(json::Json& out, const Step& step, std::optional<std::int32_t> retry_count) {
  out["name"] = step.name;
  out["command_text"] = step.command_text;
  out["shell"] = step.shell;
  out["working_directory"] = json::or_null(step.working_directory);
  out["on_failure"] = step.on_failure;
  if (retry_count) out["retry_count"] = *retry_count;
  out["condition"] = step.condition;
}

// Runs the steps in stored order through `runner`, which applies the user's
// execution policy to every attempt. A step after the first runs only when
// its condition holds against the outcome of the last step that ran
// ("on_success", "on_failure"; any other text always runs). Under the policy
// "retry" a failing step is attempted 1 + clamp(retry_count, 0, 10) times; a
// failure under any policy but "continue" ends the run with an abort entry.
// Gives one JSON entry per step that ran or was skipped, then the abort
// entry if any. Never fails: runner errors become entries. Output is copied
// whole.
[[nodiscard]] json::Json run_workflow_steps(const Workflow& workflow, CommandRunner& runner);

// The safety gate's verdict on one step, beside the step's settings.
struct StepPreview {
  std::string step_id;
  std::string name;
  std::string command_text;
  std::string shell;
  std::optional<std::string> working_directory;
  std::string on_failure;
  std::string condition;
  bool is_safe = true;
  std::vector<std::string> warnings;
};

struct WorkflowPreview {
  std::string workflow_id;
  std::string name;
  std::vector<StepPreview> steps;
  // True exactly when every step is safe, so also for no steps.
  bool is_safe = true;

  [[nodiscard]] json::Json to_json() const;
};

// Judges every step's command line exactly as stored; runs nothing, applies
// no execution policy and writes nothing.
[[nodiscard]] WorkflowPreview preview_workflow(const Workflow& workflow);

}  // namespace tarnwick
