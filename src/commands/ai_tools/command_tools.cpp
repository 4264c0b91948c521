#include "commands/ai_tools/command_tools.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "commands/ai_tools/args.hpp"
#include "commands/ai_tools/summaries.hpp"
#include "commands/system.hpp"
#include "security/safety_gate.hpp"

namespace tarnwick::tools {

namespace {

// More would flood the agent's context; the list is sorted by port, so the
// lowest ports are kept.
constexpr std::size_t kPortLimit = 60;

}  // namespace

json::Json handle_check_command_safety(const json::Json& args, Storage&, CommandRunner&) {
  auto command = required_str(args, "command");
  if (!command) return tool_error(std::move(command.error()));
  // Judged exactly as given, without the user's policy: that is the runner's.
  return check_command_safety(*command).to_json();
}

json::Json handle_run_command(const json::Json& args, Storage&, CommandRunner& runner) {
  auto command = required_str(args, "command");
  if (!command) return tool_error(std::move(command.error()));
  auto output = runner.run(*command, parse_cwd(args));
  if (!output) return tool_error(std::move(output.error()));
  json::Json result = json::Json::object();
  result["exit_code"] = output->exit_code;
  result["stdout"] = std::move(output->stdout_text);
  result["stderr"] = std::move(output->stderr_text);
  return result;
}

json::Json handle_kill_process(const json::Json& args, Storage&, CommandRunner&) {
  auto pid = required_unsigned(args, "pid");
  if (!pid) return tool_error(std::move(pid.error()));
  // A value past the 32-bit range names no process; it must never be
  // narrowed into one that does.
  if (*pid > std::numeric_limits<std::uint32_t>::max()) {
    return tool_error("No process found with PID " + std::to_string(*pid));
  }
  if (auto killed = kill_process(static_cast<std::uint32_t>(*pid)); !killed) {
    return tool_error(std::move(killed.error()));
  }
  json::Json result = json::Json::object();
  result["killed"] = true;
  result["pid"] = *pid;
  return result;
}

json::Json handle_list_active_ports(const json::Json&, Storage&, CommandRunner&) {
  auto ports = get_active_ports();
  if (!ports) return tool_error(std::move(ports.error()));
  json::Json entries = json::Json::array();
  for (ActivePort& port : *ports) {
    if (entries.size() == kPortLimit) break;
    entries.push_back(port_summary(std::move(port)));
  }
  return counted_list("ports", std::move(entries));
}

}  // namespace tarnwick::tools
