#include "commands/standalone_runner.hpp"

namespace tarnwick {

std::expected<CommandOutput, std::string> StandaloneCommandRunner::run(const std::string&,
                                                                       const std::optional<std::string>&) {
  return std::unexpected("Failed to run command: not available yet");
}

}  // namespace tarnwick
