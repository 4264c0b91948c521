#include "commands/ai_tools/workflow_json.hpp"

namespace tarnwick {

json::Json workflow_to_json(const Workflow& workflow) {
  json::Json steps = json::Json::array();
  for (const WorkflowStep& step : workflow.steps) {
    json::Json s = json::Json::object();
    s["name"] = step.name;
    s["command_text"] = step.command_text;
    s["shell"] = step.shell;
    s["working_directory"] = json::or_null(step.working_directory);
    s["on_failure"] = step.on_failure;
    s["retry_count"] = step.retry_count;
    s["condition"] = step.condition;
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
