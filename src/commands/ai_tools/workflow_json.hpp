// The JSON form in which the tools show a stored workflow.
#pragma once

#include "json/json.hpp"
#include "models/models.hpp"

namespace tarnwick {

// {"workflow_id", "name", "description", "updated_at", "steps": [{"name",
// "command_text", "shell", "working_directory", "on_failure", "retry_count",
// "condition"}, ...]}; null only for an absent description or working
// directory. Texts and the retry count are shown exactly as stored.
[[nodiscard]] json::Json workflow_to_json(const Workflow& workflow);

}  // namespace tarnwick
