#pragma once

#include <filesystem>
#include <optional>

#include "commands/ai_tools/command_runner.hpp"

namespace tarnwick {

class StandaloneCommandRunner final : public CommandRunner {
 public:
  explicit StandaloneCommandRunner(std::optional<std::filesystem::path> settings_path)
      : settings_path_(std::move(settings_path)) {}

  std::expected<CommandOutput, std::string> run(const std::string& command,
                                                const std::optional<std::string>& cwd) override;

 private:
  std::optional<std::filesystem::path> settings_path_;
};

}  // namespace tarnwick
