// The recipe store's interface over the desktop application's database:
// recipes, collections, workflows, global variables, plugins, settings and
// the execution history. Abstract so that tool logic can be tested against a
// fake store.
//
// Contract of every operation:
// - It gives its value, or an error text; it never throws. The texts are the
//   SQLite access layer's message passed through unchanged ("Query returned
//   no rows" for a single-row read by an id that no row has, the engine's
//   constraint message, ...), except the store's own "SQLite database
//   connection lock was poisoned", "No workflow with id '{}'" and
//   "No execution with id '{}'".
// - It holds the store's one connection exclusively from its first statement
//   to its last, read-back included, so operations never interleave. An
//   operation never calls another one.
// - The store never validates: the tools run CreateRecipePayload::validate
//   and CreateWorkflowPayload::validate first, and a payload is written as
//   given, with only the documented defaults filled in.
// - Only create_recipe, create_workflow, update_workflow and delete_workflow
//   run in a transaction (all or nothing); in every other operation a failure
//   leaves the statements before it in force.
// - A delete of an id that no row has succeeds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/models.hpp"

namespace tarnwick {

// Takes the recipes of Storage::scan_recipes one at a time.
class RecipeVisitor {
 public:
  virtual ~RecipeVisitor() = default;
  // The fields are borrowed for the call. Returns whether the next recipe
  // is wanted. Runs while the store holds its connection, so it must not
  // call the store; it may throw std::bad_alloc, and nothing else.
  virtual bool visit(const RecipeSearchFields& recipe) = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Ordered by name.
  [[nodiscard]] virtual std::expected<std::vector<Plugin>, std::string> get_plugins() = 0;
  // Inserts, or overwrites name, version, author and description of the
  // plugin with that id; created_at is never written.
  [[nodiscard]] virtual std::expected<void, std::string> upsert_plugin(Plugin plugin) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> delete_plugin(std::string id) = 0;

  // Ordered by sort_order, then name.
  [[nodiscard]] virtual std::expected<std::vector<Collection>, std::string> get_collections() = 0;
  [[nodiscard]] virtual std::expected<Collection, std::string> create_collection(CreateCollectionPayload payload) = 0;
  // "Query returned no rows" for an unknown id.
  [[nodiscard]] virtual std::expected<Collection, std::string> update_collection(std::string id,
                                                                               CreateCollectionPayload payload) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> delete_collection(std::string id) = 0;

  // Every recipe, merged with its override row, ordered by the effective
  // sort_order, then the effective title. An override list that cannot be
  // read gives that recipe an empty list.
  [[nodiscard]] virtual std::expected<std::vector<Recipe>, std::string> get_recipes() = 0;
  // get_recipes for a search, which keeps no list: the same statements,
  // checks and failures, but each recipe, in the same order and with the
  // same commands, is handed to `visitor` instead. Once the visitor declines,
  // no more recipes are handed over, yet every row is still read and checked,
  // and a failure fails the scan, whatever was handed over before it. This
  // default goes through get_recipes.
  [[nodiscard]] virtual std::expected<void, std::string> scan_recipes(RecipeVisitor& visitor);
  // One merged recipe; "Query returned no rows" for an unknown id. An
  // override list that cannot be read fails the read, naming the recipe.
  [[nodiscard]] virtual std::expected<Recipe, std::string> get_recipe(std::string id) = 0;
  // Writes base rows in one transaction and gives the recipe as read back.
  [[nodiscard]] virtual std::expected<Recipe, std::string> create_recipe(CreateRecipePayload payload) = 0;
  // Writes only the override row (texts and both lists; plugin_id and
  // collection_id are not used) and gives the recipe as read back.
  [[nodiscard]] virtual std::expected<Recipe, std::string> update_recipe(std::string id,
                                                                       CreateRecipePayload payload) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> delete_recipe(std::string id) = 0;
  // Sets the mark in the override row; the id is not checked.
  [[nodiscard]] virtual std::expected<void, std::string> toggle_recipe_favorite(std::string id,
                                                                              bool is_favorite) = 0;

  // Most recently updated first, each with its steps by order_index.
  [[nodiscard]] virtual std::expected<std::vector<Workflow>, std::string> get_workflows() = 0;
  // "No workflow with id '{}'" for an unknown id.
  [[nodiscard]] virtual std::expected<Workflow, std::string> get_workflow(std::string id) = 0;
  [[nodiscard]] virtual std::expected<Workflow, std::string> create_workflow(CreateWorkflowPayload payload) = 0;
  // Replaces name, description and the whole step list (new step ids);
  // "No workflow with id '{}'" for an unknown id.
  [[nodiscard]] virtual std::expected<Workflow, std::string> update_workflow(std::string id,
                                                                           CreateWorkflowPayload payload) = 0;
  // Deletes the steps and the workflow row together or not at all.
  [[nodiscard]] virtual std::expected<void, std::string> delete_workflow(std::string id) = 0;

  // Ordered by name. Values are stored and returned as given, secret or not.
  [[nodiscard]] virtual std::expected<std::vector<GlobalVariable>, std::string> get_global_variables() = 0;
  [[nodiscard]] virtual std::expected<GlobalVariable, std::string> create_global_variable(
      CreateGlobalVariablePayload payload) = 0;
  // "Query returned no rows" for an unknown id.
  [[nodiscard]] virtual std::expected<GlobalVariable, std::string> update_global_variable(
      std::string id, CreateGlobalVariablePayload payload) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> delete_global_variable(std::string id) = 0;

  // Absent when no row has the key.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get_setting(std::string key) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_setting(std::string key, std::string value) = 0;
  // The setting "drelm_hash".
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get_drelm_hash() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_drelm_hash(std::string hash) = 0;

  // At most 100 entries of the recipe, newest started_at first.
  [[nodiscard]] virtual std::expected<std::vector<ExecutionHistory>, std::string> get_execution_history(
      std::string recipe_id) = 0;
  // Newest started_at first; the limit is clamped to 1..200 first.
  [[nodiscard]] virtual std::expected<std::vector<ExecutionHistory>, std::string> get_recent_executions(
      std::int64_t limit) = 0;
  // "No execution with id '{}'" for an unknown id.
  [[nodiscard]] virtual std::expected<ExecutionHistory, std::string> get_execution(std::string id) = 0;
  // Stores the entry exactly as given, id included.
  [[nodiscard]] virtual std::expected<void, std::string> log_execution(ExecutionHistory entry) = 0;
};

}  // namespace tarnwick
