/*
 * Routes a tool call to its handler by name and always produces an answer: unknown names, handler
 * errors and thrown exceptions all come back as tool_error objects. The table of names and
 * handlers is fixed at compile time and scanned linearly. run_tool normalises the arguments before
 * any handler sees them, so handlers may assume an object.
 */
#include "commands/ai_tools/dispatch.hpp"

#include <array>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "commands/ai_tools/command_tools.hpp"
#include "commands/ai_tools/context_tools.hpp"
#include "commands/ai_tools/recipe_tools.hpp"
#include "commands/ai_tools/tool_handler.hpp"
#include "commands/ai_tools/workflow_tools.hpp"
#include "memory/out_of_memory.hpp"

namespace tarnwick {

namespace {

struct ToolEntry {
  std::string_view name;
  ToolHandler handler;
};

// Matched whole and byte for byte: no trimming, no case folding, no prefixes.
constexpr std::array kTools = {
    ToolEntry{"search_recipes", tools::handle_search_recipes},
    ToolEntry{"create_recipe", tools::handle_create_recipe},
    ToolEntry{"list_active_ports", tools::handle_list_active_ports},
    ToolEntry{"check_command_safety", tools::handle_check_command_safety},
    ToolEntry{"run_command", tools::handle_run_command},
    ToolEntry{"kill_process", tools::handle_kill_process},
    ToolEntry{"run_recipe", tools::handle_run_recipe},
    ToolEntry{"get_recent_executions", tools::handle_get_recent_executions},
    ToolEntry{"get_execution", tools::handle_get_execution},
    ToolEntry{"list_terminal_sessions", tools::handle_list_terminal_sessions},
    ToolEntry{"get_terminal_buffer", tools::handle_get_terminal_buffer},
    ToolEntry{"save_execution_as_recipe", tools::handle_save_execution_as_recipe},
    ToolEntry{"list_workflows", tools::handle_list_workflows},
    ToolEntry{"get_workflow", tools::handle_get_workflow},
    ToolEntry{"create_workflow", tools::handle_create_workflow},
    ToolEntry{"update_workflow", tools::handle_update_workflow},
    ToolEntry{"dry_run_workflow", tools::handle_dry_run_workflow},
    ToolEntry{"run_workflow", tools::handle_run_workflow},
};

// Linear scan over the 18 entries. The first equal name wins, and no match returns nullptr, which
// run_tool reports as an unknown tool.
ToolHandler find_tool(std::string_view name) {
  for (const ToolEntry& entry : kTools) {
    if (entry.name == name) return entry.handler;
  }
  return nullptr;
}

}  // namespace

json::Json run_tool(const std::string& name, const json::Json& args, Storage& storage, CommandRunner& runner) {
  const ToolHandler handler = find_tool(name);
  // Arguments that are not an object count as an object with no members.
  static const json::Json kNoArgs = json::Json::object();
  const json::Json& object_args = args.is_object() ? args : kNoArgs;
  try {
    // The unknown-tool answer is built inside the try because concatenating the name allocates and
    // may throw bad_alloc.
    if (handler == nullptr) return tool_error("unknown tool: " + name);
    return handler(object_args, storage, runner);
  } catch (const std::bad_alloc&) {
    return tool_error(std::string(memory::kOutOfMemory));
  } catch (const std::exception& e) {
    // Handlers check kinds before reading values; this only keeps a fault
    // (or an allocation failure) from ending the server.
    return tool_error(e.what());
  }
}

}  // namespace tarnwick
