// settings.json as the desktop application (or anyone) may have left it. The
// strict reading and the policy taken from it must agree: a text the strict
// reading takes gives exactly its three policy keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "system/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = tarnwick::parse_app_settings(text);
  const auto policy = tarnwick::execution_policy_from_settings(text);
  if (settings) {
    FUZZ_CHECK(policy.has_value());
    FUZZ_CHECK(policy->blocked_commands == settings->blocked_commands);
    FUZZ_CHECK(policy->block_sudo_commands == settings->block_sudo_commands);
    FUZZ_CHECK(policy->block_dangerous_commands == settings->block_dangerous_commands);
  }
  return 0;
}
