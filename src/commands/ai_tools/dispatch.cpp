#include "commands/ai_tools/dispatch.hpp"

namespace tarnwick {

json::Json run_tool(const std::string& name, const json::Json&, Storage&, CommandRunner&) {
  json::Json result = json::Json::object();
  result["error"] = "unknown tool: " + name;
  return result;
}

}  // namespace tarnwick
