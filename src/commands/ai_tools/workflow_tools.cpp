/*
 * Implements the workflow tools as ToolHandler functions over the store. Each reads its arguments
 * with required_str or opt_str, turns the first failing argument, validation or store call into
 * tool_error, and returns at once. Create and update share one payload builder and one short
 * answer. List, get and dry-run show the stored workflow through workflow_to_json or a preview,
 * and run hands the stored copy to run_workflow_steps with the runner.
 */
#include "commands/ai_tools/workflow_tools.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/ai_tools/args.hpp"
#include "commands/ai_tools/summaries.hpp"
#include "commands/ai_tools/workflow_json.hpp"
#include "commands/workflows.hpp"
#include "models/models.hpp"
#include "text/unicode.hpp"

namespace tarnwick::tools {
namespace {

// The payload of create_workflow and update_workflow, from an accepted name.
CreateWorkflowPayload workflow_payload(const json::Json& args, const std::string& name) {
  // Only the name is trimmed here; description and steps come from args as they are, and validate
  // judges the whole payload afterwards.
  return CreateWorkflowPayload{
      .name = std::string(text::trim(name)),
      .description = opt_str(args, "description"),
      .steps = parse_workflow_steps(args),
  };
}

json::Json write_answer(const char* flag, const Workflow& workflow) {
  json::Json out = json::Json::object();
  // `flag` is "created" or "updated", set to true; "steps" holds the number of steps, not the
  // steps themselves.
  out[flag] = true;
  out["workflow_id"] = workflow.id;
  out["name"] = workflow.name;
  out["steps"] = static_cast<std::uint64_t>(workflow.steps.size());
  return out;
}

}  // namespace

json::Json handle_list_workflows(const json::Json&, Storage& storage, CommandRunner&) {
  auto workflows = storage.get_workflows();
  // A store error ends the listing; no partial list is returned.
  if (!workflows) return tool_error(std::move(workflows.error()));
  json::Json list = json::Json::array();
  for (const Workflow& w : *workflows) list.push_back(workflow_to_json(w));
  return counted_list("workflows", std::move(list));
}

json::Json handle_get_workflow(const json::Json& args, Storage& storage, CommandRunner&) {
  auto id = required_str(args, "workflow_id");
  if (!id) return tool_error(std::move(id.error()));
  auto workflow = storage.get_workflow(std::move(*id));
  if (!workflow) return tool_error(std::move(workflow.error()));
  return workflow_to_json(*workflow);
}

json::Json handle_create_workflow(const json::Json& args, Storage& storage, CommandRunner&) {
  auto name = required_str(args, "name");
  if (!name) return tool_error(std::move(name.error()));
  CreateWorkflowPayload payload = workflow_payload(args, *name);
  // Validation comes before the store, so a refused payload writes nothing.
  if (auto valid = payload.validate(); !valid) return tool_error(std::move(valid.error()));
  auto workflow = storage.create_workflow(std::move(payload));
  if (!workflow) return tool_error(std::move(workflow.error()));
  return write_answer("created", *workflow);
}

json::Json handle_update_workflow(const json::Json& args, Storage& storage, CommandRunner&) {
  auto id = required_str(args, "workflow_id");
  if (!id) return tool_error(std::move(id.error()));
  auto name = required_str(args, "name");
  if (!name) return tool_error(std::move(name.error()));
  CreateWorkflowPayload payload = workflow_payload(args, *name);
  // Validation comes before the store, so an unknown id with a bad payload
  // reports the payload.
  if (auto valid = payload.validate(); !valid) return tool_error(std::move(valid.error()));
  auto workflow = storage.update_workflow(std::move(*id), std::move(payload));
  if (!workflow) return tool_error(std::move(workflow.error()));
  return write_answer("updated", *workflow);
}

json::Json handle_dry_run_workflow(const json::Json& args, Storage& storage, CommandRunner&) {
  auto id = required_str(args, "workflow_id");
  if (!id) return tool_error(std::move(id.error()));
  auto workflow = storage.get_workflow(std::move(*id));
  if (!workflow) return tool_error(std::move(workflow.error()));
  // A dry run only reads and previews the workflow; the runner is not used, so no command is
  // started.
  return preview_workflow(*workflow).to_json();
}

json::Json handle_run_workflow(const json::Json& args, Storage& storage, CommandRunner& runner) {
  auto id = required_str(args, "workflow_id");
  if (!id) return tool_error(std::move(id.error()));
  // The run works on this one copy, read before the first step.
  auto workflow = storage.get_workflow(std::move(*id));
  if (!workflow) return tool_error(std::move(workflow.error()));
  json::Json out = json::Json::object();
  out["workflow"] = workflow->name;
  // results is whatever run_workflow_steps returns for the stored copy; the answer names the
  // workflow rather than repeating its id.
  out["results"] = run_workflow_steps(*workflow, runner);
  return out;
}

}  // namespace tarnwick::tools
