#include "system/settings.hpp"

namespace tarnwick {

// Filled in once the JSON reader has landed.
std::optional<AppSettings> parse_app_settings(std::string_view) { return std::nullopt; }

std::optional<ExecutionPolicy> execution_policy_from_settings(std::string_view) { return std::nullopt; }

std::optional<ExecutionPolicy> read_execution_policy(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tarnwick
