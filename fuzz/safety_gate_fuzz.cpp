// The safety gate and the user's execution policy on one command line.
// Input: one byte of policy switches (bit 0 block sudo, bit 1 block
// dangerous, bit 2 a blocklist is set), then the blocklist, a 0xFF byte, and
// the command line. 0xFF never occurs in UTF-8, which is all that either
// text can hold when it comes from JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "security/safety_gate.hpp"
#include "text/unicode.hpp"

namespace {

constexpr std::string_view SUDO_REFUSAL = "Security Violation: Sudo execution blocked by security settings policy.";
constexpr std::string_view DANGEROUS_REFUSAL = "Security Violation: Dangerous pattern blocked by policy: ";
constexpr std::string_view BLOCKLIST_REFUSAL = "Security Violation: Command blocked by custom security policy (matched pattern: '";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t switches = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  tarnwick::ExecutionPolicy policy;
  policy.block_sudo_commands = (switches & 1) != 0;
  policy.block_dangerous_commands = (switches & 2) != 0;
  std::string_view command = rest;
  if (const std::size_t cut = rest.find('\xFF'); cut != std::string_view::npos) {
    if (switches & 4) policy.blocked_commands = std::string(rest.substr(0, cut));
    command = rest.substr(cut + 1);
  }

  const tarnwick::SafetyCheckResult verdict = tarnwick::check_command_safety(command);
  FUZZ_CHECK(verdict.is_safe == verdict.warnings.empty());
  FUZZ_CHECK(verdict.warnings.size() <= 11);
  const bool sudo = command.find("sudo ") != std::string_view::npos;
  FUZZ_CHECK(sudo == (!verdict.warnings.empty() && verdict.warnings.back().find("sudo") != std::string::npos));
  const auto json = verdict.to_json();
  FUZZ_CHECK(json.is_object() && json.size() == 2 && json["warnings"].size() == verdict.warnings.size());

  // The two switches decide on the verdict alone; the blocklist comes after.
  const std::size_t table_warnings = verdict.warnings.size() - (sudo ? 1 : 0);
  std::optional<std::string> expected_refusal;
  if (policy.block_dangerous_commands && table_warnings > 0)
    expected_refusal = std::string(DANGEROUS_REFUSAL) + verdict.warnings.front();
  else if (policy.block_sudo_commands && sudo)
    expected_refusal = std::string(SUDO_REFUSAL);

  const auto enforced = tarnwick::enforce_execution_policy(command, policy);
  if (expected_refusal) {
    FUZZ_CHECK(!enforced.has_value() && enforced.error() == *expected_refusal);
  } else if (enforced) {
    FUZZ_CHECK(enforced->warnings == verdict.warnings);
  } else {
    // Only the blocklist is left to refuse, naming a piece the lower-cased
    // command contains.
    FUZZ_CHECK(policy.blocked_commands.has_value());
    const std::string& error = enforced.error();
    FUZZ_CHECK(error.starts_with(BLOCKLIST_REFUSAL) && error.ends_with("').") &&
               error.size() > BLOCKLIST_REFUSAL.size() + 3);
    const std::string piece = error.substr(BLOCKLIST_REFUSAL.size(), error.size() - BLOCKLIST_REFUSAL.size() - 3);
    const std::string lowered = tarnwick::text::to_lower(tarnwick::text::decode_lossy(command));
    FUZZ_CHECK(lowered.find(piece) != std::string::npos);
  }
  if (!policy.blocked_commands && !policy.block_sudo_commands && !policy.block_dangerous_commands)
    FUZZ_CHECK(enforced.has_value());
  return 0;
}
