/*
 * Answers the agent's questions about past and present activity: the execution history from
 * Storage, open terminals from the terminal registry, and turning a past run into a recipe through
 * save_agent_recipe. Each handler checks its required arguments first and returns tool_error at
 * the first failure. Results are built from the shared summary helpers, and no handler here uses
 * the runner.
 */
#include "commands/ai_tools/context_tools.hpp"

#include <algorithm>
#include <utility>

#include "commands/ai_tools/args.hpp"
#include "commands/ai_tools/recipe_tools.hpp"
#include "commands/ai_tools/summaries.hpp"
#include "pty/terminal_registry.hpp"

namespace tarnwick::tools {

namespace {

constexpr std::int64_t kDefaultExecutionLimit = 10;
constexpr std::uint64_t kDefaultBufferLines = 100;
constexpr std::uint64_t kMaxBufferLines = 1000;

}  // namespace

json::Json handle_get_recent_executions(const json::Json& args, Storage& storage, CommandRunner&) {
  // Passed on unbounded: the store clamps the limit itself.
  auto entries = storage.get_recent_executions(parse_limit(args).value_or(kDefaultExecutionLimit));
  if (!entries) return tool_error(std::move(entries.error()));
  json::Json summaries = json::Json::array();
  for (const ExecutionHistory& entry : *entries) summaries.push_back(execution_summary(entry));
  return counted_list("executions", std::move(summaries));
}

json::Json handle_get_execution(const json::Json& args, Storage& storage, CommandRunner&) {
  auto id = required_str(args, "execution_id");
  if (!id) return tool_error(std::move(id.error()));
  auto entry = storage.get_execution(std::move(*id));
  if (!entry) return tool_error(std::move(entry.error()));
  json::Json result = execution_summary(*entry);
  // A missing output or error output reads as an empty string, while a missing finished_at becomes
  // JSON null.
  result["stdout"] = truncate_output(entry->output.value_or(""));
  result["stderr"] = truncate_output(entry->error_output.value_or(""));
  result["finished_at"] = json::or_null(entry->finished_at);
  return result;
}

json::Json handle_list_terminal_sessions(const json::Json&, Storage&, CommandRunner&) {
  json::Json sessions = json::Json::array();
  for (TerminalSessionInfo& session : terminal_sessions()) {
    sessions.push_back(terminal_session_summary(std::move(session)));
  }
  return counted_list("sessions", std::move(sessions));
}

json::Json handle_get_terminal_buffer(const json::Json& args, Storage&, CommandRunner&) {
  auto session_id = required_str(args, "session_id");
  if (!session_id) return tool_error(std::move(session_id.error()));
  const std::uint64_t lines = std::clamp<std::uint64_t>(
      unsigned_arg(args, "lines").value_or(kDefaultBufferLines), 1, kMaxBufferLines);
  const std::optional<std::string> buffer = terminal_scrollback(*session_id, lines);
  if (!buffer) {
    return tool_error("No open terminal session '" + *session_id + "'. Call list_terminal_sessions first.");
  }
  json::Json result = json::Json::object();
  result["session_id"] = *session_id;
  result["buffer"] = truncate_output(*buffer);
  return result;
}

json::Json handle_save_execution_as_recipe(const json::Json& args, Storage& storage, CommandRunner&) {
  // Both required arguments are checked before the store is read, so a call without a title costs
  // no lookup.
  auto id = required_str(args, "execution_id");
  if (!id) return tool_error(std::move(id.error()));
  auto title = required_str(args, "title");
  if (!title) return tool_error(std::move(title.error()));

  auto entry = storage.get_execution(std::move(*id));
  if (!entry) return tool_error(std::move(entry.error()));

  CreateRecipeCommandPayload command;
  // opt_str trims the override and treats a blank one as not given, so "  " keeps the recorded
  // command. The recorded text itself is used untrimmed.
  command.command_text = opt_str(args, "command_override").value_or(entry->command_text);
  command.shell = entry->shell;
  command.order_index = 0;

  std::vector<CreateRecipeCommandPayload> commands;
  commands.push_back(std::move(command));
  auto recipe = save_agent_recipe(args, storage, *title, std::move(commands));
  if (!recipe) return tool_error(std::move(recipe.error()));
  json::Json result = created_recipe_result(*recipe);
  // The recorded text is moved only here, after it may have been copied into the command above, so
  // the saved recipe cannot receive an emptied string.
  result["original_command"] = std::move(entry->command_text);
  // saved_command is null if the created recipe comes back holding no commands.
  result["saved_command"] =
      recipe->commands.empty() ? json::Json(nullptr) : json::Json(std::move(recipe->commands.front().command_text));
  return result;
}

}  // namespace tarnwick::tools
