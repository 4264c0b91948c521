// The interface through which tools run command lines. Abstract so that tool
// logic can be tested with a runner that records instead of running.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tarnwick {

// What a finished command left behind. Both streams are decoded as UTF-8,
// each maximal invalid subsequence replaced by one U+FFFD; nothing is cut.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  // The exit status, or -1 when a signal ended the process.
  std::int32_t exit_code = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs one command line in `cwd` when it is given and not blank, else in
  // the server's own working directory. Gives the output of a command that
  // ran (whatever its exit status), or an error text when it was refused by
  // the execution policy or could not be started.
  [[nodiscard]] virtual std::expected<CommandOutput, std::string> run(const std::string& command,
                                                                      const std::optional<std::string>& cwd) = 0;
};

}  // namespace tarnwick
