// The server's CommandRunner: applies the user's execution policy from
// settings.json, then runs the command line through /bin/sh -c.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/command_runner.hpp"

namespace tarnwick {

class StandaloneCommandRunner final : public CommandRunner {
 public:
  // `settings_path` is where settings.json is looked for, read afresh before
  // every run; none means commands run without a policy.
  explicit StandaloneCommandRunner(std::optional<std::filesystem::path> settings_path)
      : settings_path_(std::move(settings_path)) {}

  // Errors: the gate's "Security Violation: ..." text when the policy
  // refuses (nothing is started), "Failed to run command: {}" when the shell
  // cannot be started or read. stdin is /dev/null, never the protocol stream.
  std::expected<CommandOutput, std::string> run(const std::string& command,
                                                const std::optional<std::string>& cwd) override;

 private:
  std::optional<std::filesystem::path> settings_path_;
};

}  // namespace tarnwick
