// The user's execution policy: which commands the safety gate refuses to
// run, by its own verdict and by the user's list. Read from settings.json
// (system/settings.hpp), applied by the gate (security/safety_gate.hpp).
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// The user's execution policy as read from settings.json; built afresh for
// every command.
struct ExecutionPolicy {
  // Entries separated by line breaks and commas; none when not configured.
  std::optional<std::string> blocked_commands;
  bool block_sudo_commands = false;
  bool block_dangerous_commands = false;
};

}  // namespace tarnwick
