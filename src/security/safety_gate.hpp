// The safety gate: judges a command line before anything runs it, and
// applies the user's execution policy to that verdict. It runs nothing, reads
// no file and keeps no state except its compiled pattern table.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "security/execution_policy.hpp"

namespace tarnwick {

// The gate's verdict: one warning per kind of dangerous operation found, the
// pattern messages in table order, then the sudo warning.
struct SafetyCheckResult {
  bool is_safe = true;  // true exactly when `warnings` is empty
  std::vector<std::string> warnings;

  // {"is_safe": bool, "warnings": [text, ...]}, in this order.
  [[nodiscard]] json::Json to_json() const;
};

// Builds the gate's compiled pattern table now instead of on first use.
// Throws std::bad_alloc when it runs out of memory first.
void prepare_safety_gate();

// The empty command is safe. The text is judged as given. Throws
// std::bad_alloc, and gives no verdict, when it runs out of memory.
[[nodiscard]] SafetyCheckResult check_command_safety(std::string_view command);

// The verdict of check_command_safety when the policy lets the command
// through (warnings included), otherwise one of the three
// "Security Violation: ..." texts, which callers pass on unchanged.
[[nodiscard]] std::expected<SafetyCheckResult, std::string> enforce_execution_policy(std::string_view command,
                                                                                     const ExecutionPolicy& policy);

namespace detail {

// The texts of the pattern table, in table order, as written (with \b), and
// the form of one that the engine compiles. Open to tests, which compare the
// patterns with other forms of them.
[[nodiscard]] std::span<const std::string_view> dangerous_pattern_sources();
[[nodiscard]] std::string engine_pattern(std::string_view source);

}  // namespace detail

}  // namespace tarnwick
