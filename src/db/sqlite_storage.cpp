#include "db/sqlite_storage.hpp"

namespace tarnwick {

std::expected<std::vector<Plugin>, std::string> SqliteStorage::get_plugins() { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::upsert_plugin(Plugin) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::delete_plugin(std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::vector<Collection>, std::string> SqliteStorage::get_collections() { return std::unexpected("not implemented yet"); }
std::expected<Collection, std::string> SqliteStorage::create_collection(CreateCollectionPayload) { return std::unexpected("not implemented yet"); }
std::expected<Collection, std::string> SqliteStorage::update_collection(std::string, CreateCollectionPayload) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::delete_collection(std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::vector<Recipe>, std::string> SqliteStorage::get_recipes() { return std::unexpected("not implemented yet"); }
std::expected<Recipe, std::string> SqliteStorage::get_recipe(std::string) { return std::unexpected("not implemented yet"); }
std::expected<Recipe, std::string> SqliteStorage::create_recipe(CreateRecipePayload) { return std::unexpected("not implemented yet"); }
std::expected<Recipe, std::string> SqliteStorage::update_recipe(std::string, CreateRecipePayload) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::delete_recipe(std::string) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::toggle_recipe_favorite(std::string, bool) { return std::unexpected("not implemented yet"); }
std::expected<std::vector<Workflow>, std::string> SqliteStorage::get_workflows() { return std::unexpected("not implemented yet"); }
std::expected<Workflow, std::string> SqliteStorage::get_workflow(std::string) { return std::unexpected("not implemented yet"); }
std::expected<Workflow, std::string> SqliteStorage::create_workflow(CreateWorkflowPayload) { return std::unexpected("not implemented yet"); }
std::expected<Workflow, std::string> SqliteStorage::update_workflow(std::string, CreateWorkflowPayload) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::delete_workflow(std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::vector<GlobalVariable>, std::string> SqliteStorage::get_global_variables() { return std::unexpected("not implemented yet"); }
std::expected<GlobalVariable, std::string> SqliteStorage::create_global_variable(CreateGlobalVariablePayload) { return std::unexpected("not implemented yet"); }
std::expected<GlobalVariable, std::string> SqliteStorage::update_global_variable(std::string, CreateGlobalVariablePayload) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::delete_global_variable(std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::optional<std::string>, std::string> SqliteStorage::get_setting(std::string) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::set_setting(std::string, std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::optional<std::string>, std::string> SqliteStorage::get_drelm_hash() { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::set_drelm_hash(std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::vector<ExecutionHistory>, std::string> SqliteStorage::get_execution_history(std::string) { return std::unexpected("not implemented yet"); }
std::expected<std::vector<ExecutionHistory>, std::string> SqliteStorage::get_recent_executions(std::int64_t) { return std::unexpected("not implemented yet"); }
std::expected<ExecutionHistory, std::string> SqliteStorage::get_execution(std::string) { return std::unexpected("not implemented yet"); }
std::expected<void, std::string> SqliteStorage::log_execution(ExecutionHistory) { return std::unexpected("not implemented yet"); }

}  // namespace tarnwick
