// Executes one tool by name against the store and the runner.
#pragma once

#include <string>

#include "commands/command_runner.hpp"
#include "db/storage.hpp"
#include "json/json.hpp"

namespace tarnwick {

// Never fails: every failure is an object whose only key is "error".
[[nodiscard]] json::Json run_tool(const std::string& name, const json::Json& args, Storage& storage,
                                  CommandRunner& runner);

}  // namespace tarnwick
