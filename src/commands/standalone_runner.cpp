#include "commands/standalone_runner.hpp"

#include <cerrno>
#include <new>

#include "commands/system.hpp"
#include "security/safety_gate.hpp"
#include "system/settings.hpp"
#include "text/unicode.hpp"

namespace tarnwick {

namespace {

bool usable_directory(const std::optional<std::string>& cwd) {
  if (!cwd) return false;
  // Text that is not UTF-8 has no white space to trim: use it as given.
  return !text::is_valid_utf8(*cwd) || !text::is_blank(*cwd);
}

}  // namespace

std::expected<CommandOutput, std::string> StandaloneCommandRunner::run(const std::string& command,
                                                                       const std::optional<std::string>& cwd) {
  if (settings_path_) {
    if (const std::optional<ExecutionPolicy> policy = read_execution_policy(*settings_path_)) {
      if (auto verdict = enforce_execution_policy(command, *policy); !verdict)
        return std::unexpected(std::move(verdict.error()));
    }
  }

  std::optional<std::string> directory;
  if (usable_directory(cwd)) directory = cwd;
  if (command.find('\0') != std::string::npos || (directory && directory->find('\0') != std::string::npos))
    return std::unexpected("Failed to run command: nul byte found in provided data");

  auto child = run_child({"/bin/sh", "-c", command}, directory, false);
  if (!child) return std::unexpected("Failed to run command: " + child.error());
  try {
    return CommandOutput{text::decode_lossy(child->stdout_bytes), text::decode_lossy(child->stderr_bytes),
                         child->exit_code};
  } catch (const std::bad_alloc&) {
    // Captured, but too large to decode as well: the same failure as output
    // that could not be captured. The bytes go first, to make room.
    *child = ChildResult{};
    return std::unexpected("Failed to run command: " + os_error_text(ENOMEM));
  }
}

}  // namespace tarnwick
