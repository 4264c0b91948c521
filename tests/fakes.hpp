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

#include "commands/command_runner.hpp"
#include "db/storage.hpp"

namespace tarnwick::testing {

// Keeps in memory what the tools read and write; every operation no tool
// uses fails with "{name} is not used by the tools". An operation named in
// `failing` fails with "{name} failed". Every call is recorded by name in
// `calls`, the payloads written and the ids and limits asked for in the
// lists below.
//
// Lists come back in the order they are kept here, not the store's order.
// Records written get ids "{kind}-{n}" and `now` as their time stamps; a
// workflow's steps take the store's defaults for absent fields, but names
// and working directories are kept as given (the real store's trimming and
// numbering are tested on it).
class FakeStorage final : public Storage {
 public:
  std::vector<Recipe> recipes;
  std::vector<Collection> collections;
  std::vector<ExecutionHistory> executions;
  std::vector<Workflow> workflows;
  std::string now = "2026-01-01T00:00:00+00:00";
  std::set<std::string> failing;
  std::vector<std::string> calls;
  std::vector<CreateRecipePayload> created_recipes;
  std::vector<CreateCollectionPayload> created_collections;
  std::vector<CreateWorkflowPayload> created_workflows;
  std::vector<std::pair<std::string, CreateWorkflowPayload>> updated_workflows;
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

  std::expected<std::vector<Workflow>, std::string> get_workflows() override {
    if (auto e = enter("get_workflows")) return std::unexpected(*e);
    return workflows;
  }
  std::expected<Workflow, std::string> get_workflow(std::string id) override {
    if (auto e = enter("get_workflow")) return std::unexpected(*e);
    requested_ids.push_back(id);
    if (Workflow* w = find_workflow(id)) return *w;
    return std::unexpected(no_workflow(id));
  }
  std::expected<Workflow, std::string> create_workflow(CreateWorkflowPayload payload) override {
    if (auto e = enter("create_workflow")) return std::unexpected(*e);
    Workflow w;
    w.id = "workflow-" + std::to_string(workflows.size() + 1);
    w.created_at = now;
    write_workflow(w, payload);
    created_workflows.push_back(std::move(payload));
    workflows.push_back(w);
    return w;
  }
  std::expected<Workflow, std::string> update_workflow(std::string id, CreateWorkflowPayload payload) override {
    if (auto e = enter("update_workflow")) return std::unexpected(*e);
    updated_workflows.emplace_back(id, payload);
    Workflow* w = find_workflow(id);
    if (w == nullptr) return std::unexpected(no_workflow(id));
    write_workflow(*w, payload);
    return *w;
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
  static std::string no_workflow(const std::string& id) { return "No workflow with id '" + id + "'"; }

  Workflow* find_workflow(const std::string& id) {
    for (Workflow& w : workflows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }

  // Name, description, time stamp and a new list of steps with new ids, as
  // create_workflow and update_workflow both write them.
  void write_workflow(Workflow& w, const CreateWorkflowPayload& payload) {
    w.name = payload.name;
    w.description = payload.description;
    w.updated_at = now;
    w.steps.clear();
    for (std::size_t i = 0; i < payload.steps.size(); ++i) {
      const CreateWorkflowStepPayload& p = payload.steps[i];
      WorkflowStep s;
      s.id = "step-" + std::to_string(++steps_written_);
      s.workflow_id = w.id;
      s.name = p.name;
      s.command_text = p.command_text;
      s.shell = p.shell.value_or("default");
      s.working_directory = p.working_directory;
      s.on_failure = p.on_failure.value_or("abort");
      s.retry_count = p.retry_count.value_or(0);
      s.condition = p.condition.value_or("always");
      s.timeout_ms = p.timeout_ms;
      s.order_index = p.order_index.value_or(static_cast<std::int32_t>(i));
      w.steps.push_back(std::move(s));
    }
  }

  std::optional<std::string> enter(const std::string& op) {
    calls.push_back(op);
    if (failing.contains(op)) return op + " failed";
    return std::nullopt;
  }
  std::unexpected<std::string> unused(const std::string& op) {
    calls.push_back(op);
    return std::unexpected(op + " is not used by the tools");
  }

  std::size_t steps_written_ = 0;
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
