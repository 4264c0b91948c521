// The six workflow tools: list, read, create, update, dry-run and run.
#pragma once

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick::tools {

// A failing step of run_workflow is no tool failure: it shows only in the
// entries of "results".
json::Json list_workflows(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json get_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json create_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json update_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json dry_run_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json run_workflow(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick::tools
