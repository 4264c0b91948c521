#include "commands/ai_tools/catalogue.hpp"

namespace tarnwick {

json::Json tool_schemas() { return json::Json::array(); }

}  // namespace tarnwick
