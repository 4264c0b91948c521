/*
 * Turns the arguments of a tool call, a JSON object, into typed values and creation payloads. Each
 * reader finds a member with json::member and gives its value, none, or the error "<key> is
 * required". The list readers walk an array and skip any element without a non-blank command_text
 * or name. Kept elements take their index in the original array as their order, so skipped ones
 * leave gaps: [{}, {"command_text": "ls"}] gives one command with order_index 1. Strings stay as
 * given, except opt_str and variable names, which are trimmed.
 */
#include "commands/ai_tools/args.hpp"

#include <concepts>
#include <limits>

#include "text/unicode.hpp"

namespace tarnwick {

namespace {

// The string under `key` of an element, verbatim, or none when it is not a
// JSON string.
std::optional<std::string> string_member(const json::Json& element, std::string_view key) {
  const json::Json* value = json::member(element, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// As string_member, but a blank string counts as absent (still untrimmed).
std::optional<std::string> non_blank_member(const json::Json& element, std::string_view key) {
  std::optional<std::string> value = string_member(element, key);
  if (value && text::is_blank(*value)) return std::nullopt;
  return value;
}

// A member that is a JSON integer within the range of T. Floating-point
// numbers, even without a fraction, are not integers here.
template <std::integral T>
std::optional<T> integer_member(const json::Json& object, std::string_view key) {
  const json::Json* value = json::member(object, key);
  return value != nullptr ? json::integer_as<T>(*value) : std::nullopt;
}

std::unexpected<std::string> missing(std::string_view key) {
  return std::unexpected(std::string(key) + " is required");
}

// Positions past the 32-bit range cannot be stored; arrays that long do not
// arrive over the protocol, so saturating is only a guard.
std::int32_t position(std::size_t index) {
  // Indexes at or past INT32_MAX all map to INT32_MAX, so order values stop increasing there.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(index < kMax ? index : kMax);
}

}  // namespace

// A blank value is refused, but a non-blank one comes back untrimmed, so " ls " stays " ls ".
Required<std::string> required_str(const json::Json& args, std::string_view key) {
  if (std::optional<std::string> value = non_blank_member(args, key)) return std::move(*value);
  return missing(key);
}

// Unlike required_str, only the empty string is refused; an id made of spaces passes as given.
Required<std::string> required_id(const json::Json& args, std::string_view key) {
  const json::Json* value = json::member(args, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return missing(key);
  return value->get<std::string>();
}

Required<std::uint64_t> required_unsigned(const json::Json& args, std::string_view key) {
  if (const std::optional<std::uint64_t> value = unsigned_arg(args, key)) return *value;
  return missing(key);
}

std::optional<std::uint64_t> unsigned_arg(const json::Json& args, std::string_view key) {
  const json::Json* value = json::member(args, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::string> opt_str(const json::Json& args, std::string_view key) {
  const json::Json* value = json::member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // A string that trims to nothing counts as absent, and a kept value is returned trimmed.
  const std::string_view trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::vector<CreateRecipeCommandPayload>> parse_commands(const json::Json& args) {
  const json::Json* commands = json::member(args, "commands");
  // A missing or non-array member gives none, while an empty array gives an empty list, so callers
  // can tell the two apart; the variable and step readers give an empty list in both cases.
  if (commands == nullptr || !commands->is_array()) return std::nullopt;
  std::vector<CreateRecipeCommandPayload> out;
  for (std::size_t i = 0; i < commands->size(); ++i) {
    const json::Json& element = (*commands)[i];
    std::optional<std::string> command_text = non_blank_member(element, "command_text");
    if (!command_text) continue;
    CreateRecipeCommandPayload payload;
    payload.command_text = std::move(*command_text);
    payload.shell = string_member(element, "shell");
    payload.working_directory = non_blank_member(element, "working_directory");
    payload.order_index = position(i);
    out.push_back(std::move(payload));
  }
  return out;
}

std::vector<CreateRecipeVariablePayload> parse_variables(const json::Json& args) {
  std::vector<CreateRecipeVariablePayload> out;
  const json::Json* variables = json::member(args, "variables");
  if (variables == nullptr || !variables->is_array()) return out;
  for (std::size_t i = 0; i < variables->size(); ++i) {
    const json::Json& element = (*variables)[i];
    const std::optional<std::string> name = non_blank_member(element, "name");
    if (!name) continue;
    CreateRecipeVariablePayload payload;
    // The name is trimmed here, although non_blank_member only checked it for blankness and left
    // it as given.
    payload.name = std::string(text::trim(*name));
    payload.label = string_member(element, "label");
    // var_type falls back to "text" when it is missing or not a string.
    payload.var_type = string_member(element, "var_type").value_or("text");
    payload.default_value = string_member(element, "default_value");
    // Non-string options are dropped one by one; when options is not an array, this reader leaves
    // the field untouched.
    if (const json::Json* options = json::member(element, "options"); options != nullptr && options->is_array()) {
      std::vector<std::string> kept;
      for (const json::Json& option : *options) {
        if (option.is_string()) kept.push_back(option.get<std::string>());
      }
      payload.options = std::move(kept);
    }
    const json::Json* required = json::member(element, "required");
    // Only a JSON true sets this; the string "true" or the number 1 gives false.
    payload.required = required != nullptr && required->is_boolean() && required->get<bool>();
    payload.sort_order = position(i);
    out.push_back(std::move(payload));
  }
  return out;
}

std::vector<CreateWorkflowStepPayload> parse_workflow_steps(const json::Json& args) {
  std::vector<CreateWorkflowStepPayload> out;
  const json::Json* steps = json::member(args, "steps");
  if (steps == nullptr || !steps->is_array()) return out;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const json::Json& element = (*steps)[i];
    std::optional<std::string> command_text = non_blank_member(element, "command_text");
    if (!command_text) continue;
    CreateWorkflowStepPayload payload;
    // A missing or non-string name becomes the empty string rather than failing the step.
    payload.name = string_member(element, "name").value_or("");
    payload.command_text = std::move(*command_text);
    payload.shell = string_member(element, "shell");
    payload.working_directory = non_blank_member(element, "working_directory");
    payload.on_failure = string_member(element, "on_failure");
    // Out of range counts as not given, so the default applies; keeping the
    // low 32 bits would turn 2^32 + 1 into a valid count of 1.
    payload.retry_count = integer_member<std::int32_t>(element, "retry_count");
    payload.condition = string_member(element, "condition");
    // Like retry_count, a value outside the 64-bit range, or any float, is treated as not given.
    payload.timeout_ms = integer_member<std::int64_t>(element, "timeout_ms");
    payload.order_index = position(i);
    out.push_back(std::move(payload));
  }
  return out;
}

// Only JSON integers are accepted, so a limit of 10.0 counts as absent.
std::optional<std::int64_t> parse_limit(const json::Json& args) { return integer_member<std::int64_t>(args, "limit"); }

// Unlike opt_str, the cwd is kept verbatim, and a blank string is still returned.
std::optional<std::string> parse_cwd(const json::Json& args) { return string_member(args, "cwd"); }

}  // namespace tarnwick
