// Tools that show what happened on the machine: the execution history, the
// terminal registry, and saving a past run as a recipe.
#pragma once

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick::tools {

json::Json handle_get_recent_executions(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_get_execution(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_list_terminal_sessions(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_get_terminal_buffer(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_save_execution_as_recipe(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick::tools
