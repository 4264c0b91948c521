/*
 * Checks recipe and workflow payloads before they are stored, and builds the borrowed view of a
 * recipe that a search reads. Each validate runs its checks in a fixed order and returns the
 * message of the first one that fails, so one call reports one fault. search_fields_of fills a
 * vector the caller owns and returns fields that point into it and into the recipe. Both must
 * outlive the fields, and the vector must not be changed while they are in use.
 */
#include "models/models.hpp"

#include <array>
#include <string_view>

#include <unicode/uchar.h>

#include "text/unicode.hpp"

namespace tarnwick {
namespace {

// Limits are in the units text::char_count gives, not in bytes.
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxTechnologyChars = 100;
constexpr std::size_t kMaxCommandChars = 10000;
constexpr std::size_t kMaxWorkflowNameChars = 200;
// The array order is the order the error message lists, e.g. "Expected one of: abort, continue,
// retry".
constexpr std::array kFailurePolicies = {kOnFailureAbort, kOnFailureContinue, kOnFailureRetry};
constexpr std::array kConditions = {kConditionAlways, kConditionOnSuccess, kConditionOnFailure};

// Letters and digits of every script, by Unicode's own classes.
bool is_alphanumeric(char32_t c) {
  // The Alphabetic property takes in letters and some marks; the category test below adds every
  // kind of number, so "x²" passes as well as "x2".
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_variable_name(std::string_view name) {
  // next_code_point advances pos itself. An empty name returns true here, which is why validate
  // rejects a blank name before calling this.
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = text::next_code_point(name, pos);
    if (c != U'_' && !is_alphanumeric(c)) return false;
  }
  return true;
}

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& allowed, std::string_view value) {
  for (auto a : allowed) {
    if (a == value) return true;
  }
  return false;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

}  // namespace

RecipeSearchFields search_fields_of(const Recipe& recipe, std::vector<std::string_view>& texts) {
  // Cleared first so the span holds only this recipe's commands; the span is built after the loop
  // because push_back may move the vector's storage.
  texts.clear();
  for (const RecipeCommand& command : recipe.commands) texts.push_back(command.command_text);
  return RecipeSearchFields{
      .id = recipe.id,
      .title = recipe.title,
      .technology = recipe.technology,
      .description = recipe.description,
      .command_texts = texts,
  };
}

std::expected<void, std::string> CreateRecipePayload::validate() const {
  const auto trimmed_title = text::trim(title);
  if (trimmed_title.empty()) return std::unexpected("Recipe title cannot be empty");
  // The title is trimmed before counting, so surrounding spaces do not count toward the limit;
  // technology may trim to empty and still pass.
  if (text::char_count(trimmed_title) > kMaxTitleChars) {
    return std::unexpected("Recipe title cannot exceed " + std::to_string(kMaxTitleChars) + " characters");
  }
  if (technology && text::char_count(text::trim(*technology)) > kMaxTechnologyChars) {
    return std::unexpected("Technology name cannot exceed " + std::to_string(kMaxTechnologyChars) + " characters");
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& command = commands[i].command_text;
    // Blankness is judged on the trimmed text but length on the untrimmed, so leading and trailing
    // spaces count toward the command limit.
    if (text::trim(command).empty()) return std::unexpected("Command text at index " + std::to_string(i) + " cannot be empty");
    if (text::char_count(command) > kMaxCommandChars) {
      return std::unexpected("Command text at index " + std::to_string(i) + " exceeds length limit of " +
                             std::to_string(kMaxCommandChars) + " characters");
    }
  }
  for (std::size_t i = 0; i < variables.size(); ++i) {
    // The name is trimmed before the character check, so " a_b " passes.
    const auto name = text::trim(variables[i].name);
    if (name.empty()) return std::unexpected("Variable name at index " + std::to_string(i) + " cannot be empty");
    if (!is_variable_name(name)) {
      return std::unexpected("Variable name '" + std::string(name) + "' at index " + std::to_string(i) +
                             " must contain only alphanumeric characters and underscores");
    }
  }
  return {};
}

std::expected<void, std::string> CreateWorkflowPayload::validate() const {
  const auto trimmed_name = text::trim(name);
  if (trimmed_name.empty()) return std::unexpected("Workflow name cannot be empty");
  if (text::char_count(trimmed_name) > kMaxWorkflowNameChars) {
    return std::unexpected("Workflow name cannot exceed " + std::to_string(kMaxWorkflowNameChars) + " characters");
  }
  if (steps.empty()) return std::unexpected("A workflow must contain at least one step");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const std::size_t number = i + 1;
    if (text::trim(step.command_text).empty()) return std::unexpected("Step " + std::to_string(number) + " has an empty command");
    if (text::char_count(step.command_text) > kMaxCommandChars) {
      return std::unexpected("Step " + std::to_string(number) + " exceeds the command length limit of " +
                             std::to_string(kMaxCommandChars) + " characters");
    }
    // An absent policy passes, since the store fills in "abort"; the match is exact, so "Abort"
    // fails.
    if (step.on_failure && !is_one_of(kFailurePolicies, *step.on_failure)) {
      return std::unexpected("Step " + std::to_string(number) + " has an unknown on_failure '" + *step.on_failure +
                             "'. Expected one of: " + joined(kFailurePolicies));
    }
    if (step.condition && !is_one_of(kConditions, *step.condition)) {
      return std::unexpected("Step " + std::to_string(number) + " has an unknown condition '" + *step.condition +
                             "'. Expected one of: " + joined(kConditions));
    }
    // Checked whatever the policy: 0 and 10 pass, while -1 and 11 fail.
    if (step.retry_count && (*step.retry_count < 0 || *step.retry_count > kMaxRetryCount)) {
      return std::unexpected("Step " + std::to_string(number) + " retry_count must be between 0 and " +
                             std::to_string(kMaxRetryCount));
    }
  }
  return {};
}

}  // namespace tarnwick
