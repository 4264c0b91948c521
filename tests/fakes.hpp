// Test doubles for tool logic: a store that keeps its records in memory and a
// runner that records the commands it was given instead of running them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/ai_tools/command_runner.hpp"
#include "db/storage.hpp"

namespace tarnwick::testing {

// Keeps what the tools read and write; every other operation fails. An
// operation named in `failing` fails with "{name} failed". Every call is
// recorded by name in `calls`.
class FakeStorage final : public Storage {
 public:
  std::vector<Recipe> recipes;
  std::vector<Collection> collections;
  std::vector<ExecutionHistory> executions;
  std::set<std::string> failing;
  std::vector<std::string> calls;
  std::vector<CreateRecipePayload> created_recipes;
  std::vector<CreateCollectionPayload> created_collections;
  std::vector<std::string> requested_ids;
  std::vector<std::int64_t> requested_limits;

  std::expected<std::vector<Plugin>, std::string> get_plugins() override { return unused("get_plugins"); }
  std::expected<void, std::string> upsert_plugin(Plugin) override { return unused("upsert_plugin"); }
  std::expected<void, std::string> delete_plugin(std::string) override { return unused("delete_plugin"); }

  std::expected<std::vector<Collection>, std::string> get_collections() override {
    if (auto e = enter("get_collections")) return std::unexpected(*e);
    return collections;
  }
  std::expected<Collection, std::string> create_collection(CreateCollectionPayload payload) override {
    if (auto e = enter("create_collection")) return std::unexpected(*e);
    Collection c;
    c.id = "collection-" + std::to_string(collections.size() + 1);
    c.name = payload.name;
    c.icon = payload.icon;
    c.color = payload.color;
    created_collections.push_back(std::move(payload));
    collections.push_back(c);
    return c;
  }
  std::expected<Collection, std::string> update_collection(std::string, CreateCollectionPayload) override {
    return unused("update_collection");
  }
  std::expected<void, std::string> delete_collection(std::string) override { return unused("delete_collection"); }

  std::expected<std::vector<Recipe>, std::string> get_recipes() override {
    if (auto e = enter("get_recipes")) return std::unexpected(*e);
    return recipes;
  }
  std::expected<Recipe, std::string> get_recipe(std::string id) override {
    if (auto e = enter("get_recipe")) return std::unexpected(*e);
    requested_ids.push_back(id);
    for (const Recipe& r : recipes) {
      if (r.id == id) return r;
    }
    return std::unexpected("Query returned no rows");
  }
  std::expected<Recipe, std::string> create_recipe(CreateRecipePayload payload) override {
    if (auto e = enter("create_recipe")) return std::unexpected(*e);
    Recipe r;
    r.id = "recipe-" + std::to_string(recipes.size() + 1);
    r.collection_id = payload.collection_id;
    r.title = payload.title;
    for (const CreateRecipeCommandPayload& c : payload.commands) {
      RecipeCommand command;
      command.command_text = c.command_text;
      command.shell = c.shell.value_or("default");
      command.working_directory = c.working_directory;
      r.commands.push_back(std::move(command));
    }
    created_recipes.push_back(std::move(payload));
    recipes.push_back(r);
    return r;
  }
  std::expected<Recipe, std::string> update_recipe(std::string, CreateRecipePayload) override {
    return unused("update_recipe");
  }
  std::expected<void, std::string> delete_recipe(std::string) override { return unused("delete_recipe"); }
  std::expected<void, std::string> toggle_recipe_favorite(std::string, bool) override {
    return unused("toggle_recipe_favorite");
  }

  std::expected<std::vector<Workflow>, std::string> get_workflows() override { return unused("get_workflows"); }
  std::expected<Workflow, std::string> get_workflow(std::string) override { return unused("get_workflow"); }
  std::expected<Workflow, std::string> create_workflow(CreateWorkflowPayload) override {
    return unused("create_workflow");
  }
  std::expected<Workflow, std::string> update_workflow(std::string, CreateWorkflowPayload) override {
    return unused("update_workflow");
  }
  std::expected<void, std::string> delete_workflow(std::string) override { return unused("delete_workflow"); }

  std::expected<std::vector<GlobalVariable>, std::string> get_global_variables() override {
    return unused("get_global_variables");
  }
  std::expected<GlobalVariable, std::string> create_global_variable(CreateGlobalVariablePayload) override {
    return unused("create_global_variable");
  }
  std::expected<GlobalVariable, std::string> update_global_variable(std::string,
                                                                    CreateGlobalVariablePayload) override {
    return unused("update_global_variable");
  }
  std::expected<void, std::string> delete_global_variable(std::string) override {
    return unused("delete_global_variable");
  }

  std::expected<std::optional<std::string>, std::string> get_setting(std::string) override {
    return unused("get_setting");
  }
  std::expected<void, std::string> set_setting(std::string, std::string) override { return unused("set_setting"); }
  std::expected<std::optional<std::string>, std::string> get_drelm_hash() override { return unused("get_drelm_hash"); }
  std::expected<void, std::string> set_drelm_hash(std::string) override { return unused("set_drelm_hash"); }

  std::expected<std::vector<ExecutionHistory>, std::string> get_execution_history(std::string) override {
    return unused("get_execution_history");
  }
  std::expected<std::vector<ExecutionHistory>, std::string> get_recent_executions(std::int64_t limit) override {
    if (auto e = enter("get_recent_executions")) return std::unexpected(*e);
    requested_limits.push_back(limit);
    return executions;
  }
  std::expected<ExecutionHistory, std::string> get_execution(std::string id) override {
    if (auto e = enter("get_execution")) return std::unexpected(*e);
    requested_ids.push_back(id);
    for (const ExecutionHistory& h : executions) {
      if (h.id == id) return h;
    }
    return std::unexpected("No execution with id '" + id + "'");
  }
  std::expected<void, std::string> log_execution(ExecutionHistory) override { return unused("log_execution"); }

 private:
  std::optional<std::string> enter(const std::string& op) {
    calls.push_back(op);
    if (failing.contains(op)) return op + " failed";
    return std::nullopt;
  }
  std::unexpected<std::string> unused(const std::string& op) {
    calls.push_back(op);
    return std::unexpected(op + " is not used by the tools");
  }
};

// Records every (command, cwd) it is given in `runs`. Answers a command line
// from its own list in `script`, in turn, the last outcome repeating once the
// list is used up; a command line without a script exits 0 with no output.
class FakeRunner final : public CommandRunner {
 public:
  using Outcome = std::expected<CommandOutput, std::string>;
  using Script = std::map<std::string, std::vector<Outcome>>;

  explicit FakeRunner(Script script = {}) : script(std::move(script)) {}

  Script script;
  std::vector<std::pair<std::string, std::optional<std::string>>> runs;

  // The command lines of `runs`, in order.
  [[nodiscard]] std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& run : runs) out.push_back(run.first);
    return out;
  }

  Outcome run(const std::string& command, const std::optional<std::string>& cwd) override {
    runs.emplace_back(command, cwd);
    auto it = script.find(command);
    if (it == script.end() || it->second.empty()) return CommandOutput{};
    std::size_t& next = played_[command];
    const Outcome& outcome = it->second[std::min(next, it->second.size() - 1)];
    ++next;
    return outcome;
  }

 private:
  std::map<std::string, std::size_t> played_;
};

}  // namespace tarnwick::testing
