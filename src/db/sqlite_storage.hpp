// Storage over one SQLite connection.
#pragma once

#include <memory>

#include "db/guarded_connection.hpp"
#include "db/sqlite_access.hpp"
#include "db/storage.hpp"

namespace tarnwick {

class SqliteStorage final : public Storage {
 public:
  // The store over the database at `path`, opened as db::open_connection
  // opens it (read-write, created when missing, foreign keys on, a busy
  // timeout). On failure the text is the engine's message, ": " and the path.
  [[nodiscard]] static std::expected<std::unique_ptr<SqliteStorage>, std::string> open(const std::string& path);

  // The store over a connection opened elsewhere on the database at `path`.
  // It issues no PRAGMA and creates no table; a connection it opens again
  // after it had to close this one (db::GuardedConnection::with_lock) is
  // opened as `open` opens it.
  SqliteStorage(db::Connection conn, std::string path) : conn_(std::move(conn), std::move(path)) {}
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  std::expected<std::vector<Plugin>, std::string> get_plugins() override;
  std::expected<void, std::string> upsert_plugin(Plugin plugin) override;
  std::expected<void, std::string> delete_plugin(std::string id) override;

  std::expected<std::vector<Collection>, std::string> get_collections() override;
  std::expected<Collection, std::string> create_collection(CreateCollectionPayload payload) override;
  std::expected<Collection, std::string> update_collection(std::string id, CreateCollectionPayload payload) override;
  std::expected<void, std::string> delete_collection(std::string id) override;

  std::expected<std::vector<Recipe>, std::string> get_recipes() override;
  std::expected<void, std::string> scan_recipes(RecipeVisitor& visitor) override;
  std::expected<Recipe, std::string> get_recipe(std::string id) override;
  std::expected<Recipe, std::string> create_recipe(CreateRecipePayload payload) override;
  std::expected<Recipe, std::string> update_recipe(std::string id, CreateRecipePayload payload) override;
  std::expected<void, std::string> delete_recipe(std::string id) override;
  std::expected<void, std::string> toggle_recipe_favorite(std::string id, bool is_favorite) override;

  std::expected<std::vector<Workflow>, std::string> get_workflows() override;
  std::expected<Workflow, std::string> get_workflow(std::string id) override;
  std::expected<Workflow, std::string> create_workflow(CreateWorkflowPayload payload) override;
  std::expected<Workflow, std::string> update_workflow(std::string id, CreateWorkflowPayload payload) override;
  std::expected<void, std::string> delete_workflow(std::string id) override;

  std::expected<std::vector<GlobalVariable>, std::string> get_global_variables() override;
  std::expected<GlobalVariable, std::string> create_global_variable(CreateGlobalVariablePayload payload) override;
  std::expected<GlobalVariable, std::string> update_global_variable(std::string id,
                                                                    CreateGlobalVariablePayload payload) override;
  std::expected<void, std::string> delete_global_variable(std::string id) override;

  std::expected<std::optional<std::string>, std::string> get_setting(std::string key) override;
  std::expected<void, std::string> set_setting(std::string key, std::string value) override;
  std::expected<std::optional<std::string>, std::string> get_drelm_hash() override;
  std::expected<void, std::string> set_drelm_hash(std::string hash) override;

  std::expected<std::vector<ExecutionHistory>, std::string> get_execution_history(std::string recipe_id) override;
  std::expected<std::vector<ExecutionHistory>, std::string> get_recent_executions(std::int64_t limit) override;
  std::expected<ExecutionHistory, std::string> get_execution(std::string id) override;
  std::expected<void, std::string> log_execution(ExecutionHistory entry) override;

 private:
  db::GuardedConnection conn_;
};

}  // namespace tarnwick
