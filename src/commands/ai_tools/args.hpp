// Readers that turn the argument object of a tool call into typed inputs.
// A value of the wrong JSON kind counts as absent, and a list element without
// its key field is left out. A required argument that is absent gives the
// tool's answer "{key} is required".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/models.hpp"

namespace tarnwick {

// A required argument, or the text "{key} is required" when it is missing.
template <class T>
using Required = std::expected<T, std::string>;

// A required text argument: the string exactly as given, untrimmed, when it is
// a JSON string that is not blank. Titles and names are trimmed by the caller.
[[nodiscard]] Required<std::string> required_str(const json::Json& args, std::string_view key);

// A required identifier that need only be a non-empty JSON string, blanks
// included.
[[nodiscard]] Required<std::string> required_id(const json::Json& args, std::string_view key);

// A required unsigned JSON integer, as unsigned_arg reads it.
[[nodiscard]] Required<std::uint64_t> required_unsigned(const json::Json& args, std::string_view key);

// An unsigned JSON integer; negative, floating-point (5.0 included) and
// numeric strings are none.
[[nodiscard]] std::optional<std::uint64_t> unsigned_arg(const json::Json& args, std::string_view key);

// An optional text argument: the trimmed string, or none when it is absent,
// not a JSON string, or blank.
[[nodiscard]] std::optional<std::string> opt_str(const json::Json& args, std::string_view key);

// "commands" of a new recipe. None when it is absent or not an array (which
// is not the same as an empty list). Elements without a non-blank
// "command_text" are left out; order_index is the element's position in the
// array, counting those left out.
[[nodiscard]] std::optional<std::vector<CreateRecipeCommandPayload>> parse_commands(const json::Json& args);

// "variables" of a new recipe; empty when absent or not an array. Elements
// without a non-blank "name" are left out; sort_order is the position in the
// array.
[[nodiscard]] std::vector<CreateRecipeVariablePayload> parse_variables(const json::Json& args);

// "steps" of a workflow; empty when absent or not an array. Elements without
// a non-blank "command_text" are left out; order_index is the position in the
// array. A "retry_count" outside the signed 32-bit range counts as not given.
[[nodiscard]] std::vector<CreateWorkflowStepPayload> parse_workflow_steps(const json::Json& args);

// "limit": any JSON integer that fits a signed 64-bit value, unbounded.
[[nodiscard]] std::optional<std::int64_t> parse_limit(const json::Json& args);

// "cwd": any JSON string, verbatim (an empty one included).
[[nodiscard]] std::optional<std::string> parse_cwd(const json::Json& args);

}  // namespace tarnwick
