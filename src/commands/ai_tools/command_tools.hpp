// Tools that act on the machine directly: the safety gate, running one
// command line, killing a process and listing listening ports.
#pragma once

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick::tools {

json::Json handle_check_command_safety(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_run_command(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_kill_process(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_list_active_ports(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick::tools
