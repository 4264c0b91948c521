// The tool catalogue that tools/list hands to the agent.
#pragma once

#include "json/json.hpp"

namespace tarnwick {

// The 18 tool definitions in catalogue order, each an object with "name",
// "description" and "input_schema". Built afresh on every call.
[[nodiscard]] json::Json tool_schemas();

}  // namespace tarnwick
