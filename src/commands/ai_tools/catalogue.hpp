// The tool catalogue that tools/list hands to the agent: for each of the 18
// tools its name, the description the agent reads and the JSON schema of its
// arguments. Only descriptive: run_tool checks the arguments itself.
#pragma once

#include "json/json.hpp"

namespace tarnwick {

// The 18 tool definitions in catalogue order (recipe and command tools, then
// context tools, then workflow tools), each an object with "name",
// "description" and "input_schema". Built afresh on every call; never fails.
[[nodiscard]] json::Json tool_schemas();

// The three groups that tool_schemas joins, each an array in its fixed order.
[[nodiscard]] json::Json recipe_tool_schemas();
[[nodiscard]] json::Json context_tool_schemas();
[[nodiscard]] json::Json workflow_tool_schemas();

}  // namespace tarnwick
