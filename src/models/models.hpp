// The recipe store's records and the payloads it writes them from. Records
// are plain values handed whole into and out of the store; the two checks
// below are what the tools run on a payload before they store it (the store
// itself never validates).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct RecipeCommand {
  std::string id;
  std::string recipe_id;
  std::string command_text;
  std::string shell;
  std::optional<std::string> working_directory;
  std::int32_t order_index = 0;

  bool operator==(const RecipeCommand&) const = default;
};

struct RecipeVariable {
  std::string id;
  std::string recipe_id;
  std::string name;
  std::optional<std::string> label;
  std::string var_type;
  std::optional<std::string> default_value;
  // The allowed values as the compact JSON text of an array of strings,
  // kept exactly as stored.
  std::optional<std::string> options;
  bool required = false;
  std::int32_t sort_order = 0;

  bool operator==(const RecipeVariable&) const = default;
};

// A recipe as read: the base row merged with the user's override row.
struct Recipe {
  std::string id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> collection_id;
  std::string title;
  std::optional<std::string> technology;
  std::optional<std::string> description;
  std::optional<std::string> syntax;
  std::optional<std::string> expected_output;
  std::optional<std::string> security_notes;
  bool is_favorite = false;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::vector<RecipeCommand> commands;
  std::vector<RecipeVariable> variables;

  bool operator==(const Recipe&) const = default;
};

// What a search reads of a recipe, borrowed from whoever holds the recipe.
struct RecipeSearchFields {
  std::string_view id;
  std::string_view title;
  std::optional<std::string_view> technology;
  std::optional<std::string_view> description;
  // The command texts, in the recipe's command order.
  std::span<const std::string_view> command_texts;
};

// The search fields of `recipe`; `texts` receives the views of its command
// texts, which the fields point into.
[[nodiscard]] RecipeSearchFields search_fields_of(const Recipe& recipe, std::vector<std::string_view>& texts);

struct Collection {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Collection&) const = default;
};

struct WorkflowStep {
  std::string id;
  std::string workflow_id;
  std::string name;
  std::string command_text;
  std::string shell;
  std::optional<std::string> working_directory;
  std::string on_failure;
  std::int32_t retry_count = 0;
  std::string condition;
  // Stored and returned; nothing applies it.
  std::optional<std::int64_t> timeout_ms;
  std::int32_t order_index = 0;

  bool operator==(const WorkflowStep&) const = default;
};

struct Workflow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::vector<WorkflowStep> steps;

  bool operator==(const Workflow&) const = default;
};

struct GlobalVariable {
  std::string id;
  std::string name;
  std::string value;
  bool is_secret = false;
  std::string scope;
  std::string description;
  std::string created_at;
  std::string updated_at;

  bool operator==(const GlobalVariable&) const = default;
};

struct ExecutionHistory {
  std::string id;
  std::optional<std::string> recipe_id;
  std::optional<std::string> recipe_command_id;
  std::string command_text;
  std::string shell;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output;
  std::optional<std::string> error_output;
  std::string status;

  bool operator==(const ExecutionHistory&) const = default;
};

struct Plugin {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::string created_at;

  bool operator==(const Plugin&) const = default;
};

struct CreateRecipeCommandPayload {
  std::string command_text;
  // "default" when absent.
  std::optional<std::string> shell;
  std::optional<std::string> working_directory;
  // 0 when absent on create; the command's position on update.
  std::optional<std::int32_t> order_index;

  bool operator==(const CreateRecipeCommandPayload&) const = default;
};

struct CreateRecipeVariablePayload {
  std::string name;
  std::optional<std::string> label;
  std::string var_type;
  std::optional<std::string> default_value;
  // Stored as the compact JSON text of the array; NULL when absent.
  std::optional<std::vector<std::string>> options;
  bool required = false;
  std::int32_t sort_order = 0;

  bool operator==(const CreateRecipeVariablePayload&) const = default;
};

struct CreateRecipePayload {
  // Not used by an update.
  std::optional<std::string> plugin_id;
  std::optional<std::string> collection_id;
  std::string title;
  std::optional<std::string> technology;
  std::optional<std::string> description;
  std::optional<std::string> syntax;
  std::optional<std::string> expected_output;
  std::optional<std::string> security_notes;
  std::vector<CreateRecipeCommandPayload> commands;
  std::vector<CreateRecipeVariablePayload> variables;

  // The message of the first check that fails: title, technology, every
  // command (indexes from 0), then every variable (indexes from 0).
  [[nodiscard]] std::expected<void, std::string> validate() const;

  bool operator==(const CreateRecipePayload&) const = default;
};

// The words of a workflow step's failure policy and condition, as stored.
inline constexpr std::string_view kOnFailureAbort = "abort";
inline constexpr std::string_view kOnFailureContinue = "continue";
inline constexpr std::string_view kOnFailureRetry = "retry";
inline constexpr std::string_view kConditionAlways = "always";
inline constexpr std::string_view kConditionOnSuccess = "on_success";
inline constexpr std::string_view kConditionOnFailure = "on_failure";

// A step under the policy "retry" is retried at most this many times.
inline constexpr std::int32_t kMaxRetryCount = 10;

// The store fills in what is absent when it writes the step.
struct CreateWorkflowStepPayload {
  // Stored trimmed; a blank name becomes "Step {position from 1}".
  std::string name;
  std::string command_text;
  // "default" when absent.
  std::optional<std::string> shell;
  // A blank one is stored as NULL; any other untrimmed.
  std::optional<std::string> working_directory;
  // "abort" when absent.
  std::optional<std::string> on_failure;
  // 0 when absent.
  std::optional<std::int32_t> retry_count;
  // "always" when absent.
  std::optional<std::string> condition;
  std::optional<std::int64_t> timeout_ms;
  // The step's position (from 0) when absent.
  std::optional<std::int32_t> order_index;

  bool operator==(const CreateWorkflowStepPayload&) const = default;
};

struct CreateWorkflowPayload {
  // Stored trimmed.
  std::string name;
  std::optional<std::string> description;
  std::vector<CreateWorkflowStepPayload> steps;

  // The message of the first check that fails: name, at least one step, then
  // every step (numbered from 1).
  [[nodiscard]] std::expected<void, std::string> validate() const;

  bool operator==(const CreateWorkflowPayload&) const = default;
};

struct CreateCollectionPayload {
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  // 0 when absent.
  std::optional<std::int32_t> sort_order;

  bool operator==(const CreateCollectionPayload&) const = default;
};

struct CreateGlobalVariablePayload {
  std::string name;
  std::string value;
  bool is_secret = false;
  std::string scope;
  std::string description;

  bool operator==(const CreateGlobalVariablePayload&) const = default;
};

}  // namespace tarnwick
