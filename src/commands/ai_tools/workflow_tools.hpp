// The six workflow tools: list, read, create, update, dry-run and run.
#pragma once

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick::tools {

// A failing step of run_workflow is no tool failure: it shows only in the
// entries of "results".
json::Json handle_list_workflows(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_get_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_create_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_update_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_dry_run_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_run_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick::tools
