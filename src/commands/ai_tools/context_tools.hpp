// Tools that show what happened on the machine: the execution history, the
// terminal registry, and saving a past run as a recipe.
#pragma once

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick::tools {

json::Json get_recent_executions(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json get_execution(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json list_terminal_sessions(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json get_terminal_buffer(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json save_execution_as_recipe(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick::tools
