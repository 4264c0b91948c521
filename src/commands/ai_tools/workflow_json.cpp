/*
 * Turns a stored workflow into the object the workflow tools answer with, each step's settings
 * written by put_step_settings.
 */
#include "commands/ai_tools/workflow_json.hpp"

#include "commands/workflows.hpp"

namespace tarnwick {

json::Json workflow_to_json(const Workflow& workflow) {
  json::Json steps = json::Json::array();
  for (const WorkflowStep& step : workflow.steps) {
    json::Json s = json::Json::object();
    // The stored retry count is passed unchanged.
    put_step_settings(s, step, step.retry_count);
    steps.push_back(std::move(s));
  }
  json::Json out = json::Json::object();
  out["workflow_id"] = workflow.id;
  out["name"] = workflow.name;
  out["description"] = json::or_null(workflow.description);
  out["updated_at"] = workflow.updated_at;
  out["steps"] = std::move(steps);
  return out;
}

}  // namespace tarnwick
