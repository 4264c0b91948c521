#include "db/sqlite_storage.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/override_json.hpp"
#include "db/recipe_reads.hpp"
#include "db/sqlite_access.hpp"
#include "db/stamps.hpp"
#include "text/unicode.hpp"

namespace tarnwick {
namespace {

using db::fail;
using db::kIdsPerStatement;
using db::kSelectCommandsHead;
using db::kSelectCommandsTail;
using db::kSelectRecipes;
using db::kSelectVariablesHead;
using db::kSelectVariablesTail;
using db::parameter_list;
using db::Result;
using db::RowReader;
using db::Statement;

// ---- recipes ---------------------------------------------------------------

constexpr const char* kSelectRecipe =
    "\n"
    "        SELECT \n"
    "            i.id, i.plugin_id, i.collection_id, \n"
    "            COALESCE(u.title, i.title) as title, \n"
    "            COALESCE(u.technology, i.technology) as technology, \n"
    "            COALESCE(u.description, i.description) as description, \n"
    "            COALESCE(u.syntax, i.syntax) as syntax, \n"
    "            COALESCE(u.expected_output, i.expected_output) as expected_output, \n"
    "            COALESCE(u.security_notes, i.security_notes) as security_notes, \n"
    "            COALESCE(u.is_favorite, i.is_favorite) as is_favorite, \n"
    "            COALESCE(u.sort_order, i.sort_order) as sort_order, \n"
    "            i.created_at, \n"
    "            COALESCE(u.updated_at, i.updated_at) as updated_at,\n"
    "            u.override_commands_json,\n"
    "            u.override_variables_json\n"
    "        FROM immutable_recipes i\n"
    "        LEFT JOIN user_recipe_overrides u ON u.immutable_recipe_id = i.id\n"
    "        WHERE i.id = ?1\n"
    "    ";

constexpr const char* kSelectRecipeCommands =
    "SELECT id, command_text, shell, working_directory, order_index FROM immutable_recipe_commands WHERE "
    "recipe_id = ?1 ORDER BY order_index ASC";
constexpr const char* kSelectRecipeVariables =
    "SELECT id, name, label, var_type, default_value, options, required, sort_order FROM "
    "immutable_recipe_variables WHERE recipe_id = ?1 ORDER BY sort_order ASC";

constexpr const char* kInsertRecipe =
    "INSERT INTO immutable_recipes (id, plugin_id, collection_id, title, technology, description, syntax, "
    "expected_output, security_notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kInsertRecipeCommand =
    "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, shell, working_directory, order_index) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kInsertRecipeVariable =
    "INSERT INTO immutable_recipe_variables (id, recipe_id, name, label, var_type, default_value, options, "
    "required, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr const char* kUpsertOverride =
    "INSERT INTO user_recipe_overrides (\n"
    "                id, immutable_recipe_id, title, technology, description, syntax, expected_output, "
    "security_notes,\n"
    "                override_commands_json, override_variables_json, updated_at\n"
    "            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'))\n"
    "            ON CONFLICT(immutable_recipe_id) DO UPDATE SET \n"
    "                title=excluded.title, technology=excluded.technology, description=excluded.description,\n"
    "                syntax=excluded.syntax, expected_output=excluded.expected_output, "
    "security_notes=excluded.security_notes,\n"
    "                override_commands_json=excluded.override_commands_json, "
    "override_variables_json=excluded.override_variables_json,\n"
    "                updated_at=datetime('now')";

constexpr const char* kToggleFavorite =
    "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, is_favorite, updated_at) \n"
    "             VALUES (?1, ?2, ?3, datetime('now'))\n"
    "             ON CONFLICT(immutable_recipe_id) DO UPDATE SET \n"
    "             is_favorite=excluded.is_favorite, updated_at=datetime('now')";

// Reads positions 1 to 12 of a merged recipe row; the caller has read the id
// and the two override texts.
void read_recipe_fields(RowReader& row, Recipe& recipe) {
  recipe.plugin_id = row.opt_text(1);
  recipe.collection_id = row.opt_text(2);
  recipe.title = row.text(3);
  recipe.technology = row.opt_text(4);
  recipe.description = row.opt_text(5);
  recipe.syntax = row.opt_text(6);
  recipe.expected_output = row.opt_text(7);
  recipe.security_notes = row.opt_text(8);
  recipe.is_favorite = row.boolean(9);
  recipe.sort_order = row.int32(10);
  recipe.created_at = row.text(11);
  recipe.updated_at = row.text(12);
}

// How get_recipe_internal treats an override list that cannot be read.
enum class UnreadableOverride {
  kFail,      // the read fails, naming the recipe: never run replaced commands
  kBaseRows,  // the base rows stand in; only where the result is not used
};

Result<std::vector<RecipeCommand>> base_commands_of(sqlite3* conn, const std::string& id) {
  auto stmt = Statement::prepare(conn, kSelectRecipeCommands);
  if (!stmt) return fail(std::move(stmt));
  stmt->bind_text(1, id);
  return db::collect_rows(*stmt, [&](const Statement& stmt) -> Result<RecipeCommand> {
    RowReader row(stmt);
    RecipeCommand c;
    c.id = row.text(0);
    c.recipe_id = id;
    c.command_text = row.text(1);
    c.shell = row.text(2);
    c.working_directory = row.opt_text(3);
    c.order_index = row.int32(4);
    if (auto ok = row.status(); !ok) return fail(std::move(ok));
    return c;
  });
}

Result<std::vector<RecipeVariable>> base_variables_of(sqlite3* conn, const std::string& id) {
  auto stmt = Statement::prepare(conn, kSelectRecipeVariables);
  if (!stmt) return fail(std::move(stmt));
  stmt->bind_text(1, id);
  return db::collect_rows(*stmt, [&](const Statement& stmt) -> Result<RecipeVariable> {
    RowReader row(stmt);
    RecipeVariable v;
    v.id = row.text(0);
    v.recipe_id = id;
    v.name = row.text(1);
    v.label = row.opt_text(2);
    v.var_type = row.text(3);
    v.default_value = row.opt_text(4);
    v.options = row.opt_text(5);
    v.required = row.boolean(6);
    v.sort_order = row.int32(7);
    if (auto ok = row.status(); !ok) return fail(std::move(ok));
    return v;
  });
}

// One merged recipe on a connection whose lock the caller holds.
Result<Recipe> get_recipe_internal(sqlite3* conn, const std::string& id,
                                   UnreadableOverride unreadable = UnreadableOverride::kFail) {
  Recipe recipe;
  std::optional<std::string> commands_json;
  std::optional<std::string> variables_json;
  {
    auto stmt = Statement::prepare(conn, kSelectRecipe);
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, id);
    if (auto found = stmt->first_row(); !found) return fail(std::move(found));
    RowReader row(*stmt);
    commands_json = row.opt_text(13);
    variables_json = row.opt_text(14);
    recipe.id = row.text(0);
    read_recipe_fields(row, recipe);
    if (auto ok = row.status(); !ok) return fail(std::move(ok));
  }

  bool base_commands = !commands_json;
  if (commands_json) {
    auto parsed = db::read_override_commands(*commands_json);
    if (parsed) {
      recipe.commands = std::move(*parsed);
    } else if (unreadable == UnreadableOverride::kFail) {
      return std::unexpected("Cannot read the override commands of recipe '" + id + "': " + parsed.error());
    } else {
      base_commands = true;
    }
  }
  if (base_commands) {
    auto commands = base_commands_of(conn, id);
    if (!commands) return fail(std::move(commands));
    recipe.commands = std::move(*commands);
  }

  bool base_variables = !variables_json;
  if (variables_json) {
    auto parsed = db::read_override_variables(*variables_json);
    if (parsed) {
      recipe.variables = std::move(*parsed);
    } else if (unreadable == UnreadableOverride::kFail) {
      return std::unexpected("Cannot read the override variables of recipe '" + id + "': " + parsed.error());
    } else {
      base_variables = true;
    }
  }
  if (base_variables) {
    auto variables = base_variables_of(conn, id);
    if (!variables) return fail(std::move(variables));
    recipe.variables = std::move(*variables);
  }
  return recipe;
}

// Runs the IN-list statement over `ids` in chunks that stay within the
// engine's limit on parameters, handing each row to `read_row`.
template <class ReadRow>
Result<void> for_each_row_of(sqlite3* conn, const char* head, const char* tail, const std::vector<std::string>& ids,
                             ReadRow&& read_row) {
  const int limit = sqlite3_limit(conn, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t chunk = std::min(static_cast<std::size_t>(std::max(limit, 1)), kIdsPerStatement);
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    const std::size_t count = std::min(chunk, ids.size() - start);
    auto stmt = Statement::prepare(conn, std::string(head) + parameter_list(count) + tail);
    if (!stmt) return fail(std::move(stmt));
    for (std::size_t i = 0; i < count; ++i) stmt->bind_text(static_cast<int>(i + 1), ids[start + i]);
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more));
      if (!*more) break;
      if (auto ok = read_row(*stmt); !ok) return ok;
    }
  }
  return {};
}

// ---- workflows -------------------------------------------------------------

constexpr const char* kSelectSteps =
    "SELECT id, workflow_id, name, command_text, shell, working_directory, on_failure,\n"
    "                    retry_count, condition, timeout_ms, order_index\n"
    "             FROM workflow_steps WHERE workflow_id = ?1 ORDER BY order_index ASC";

constexpr const char* kInsertStep =
    "INSERT INTO workflow_steps\n"
    "                (id, workflow_id, name, command_text, shell, working_directory,\n"
    "                 on_failure, retry_count, condition, timeout_ms, order_index)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

std::string no_workflow(const std::string& id) { return "No workflow with id '" + id + "'"; }

Result<std::vector<WorkflowStep>> load_workflow_steps(sqlite3* conn, const std::string& workflow_id) {
  auto stmt = Statement::prepare(conn, kSelectSteps);
  if (!stmt) return fail(std::move(stmt));
  stmt->bind_text(1, workflow_id);
  return db::collect_rows(*stmt, [](const Statement& stmt) -> Result<WorkflowStep> {
    RowReader row(stmt);
    WorkflowStep s;
    s.id = row.text(0);
    s.workflow_id = row.text(1);
    s.name = row.text(2);
    s.command_text = row.text(3);
    s.shell = row.text(4);
    s.working_directory = row.opt_text(5);
    s.on_failure = row.text(6);
    s.retry_count = row.int32(7);
    s.condition = row.text(8);
    s.timeout_ms = row.opt_int64(9);
    s.order_index = row.int32(10);
    if (auto ok = row.status(); !ok) return fail(std::move(ok));
    return s;
  });
}

Result<void> insert_workflow_steps(sqlite3* conn, const std::string& workflow_id,
                                   const std::vector<CreateWorkflowStepPayload>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const std::string id = db::new_id();
    const auto trimmed = text::trim(step.name);
    const std::string name = trimmed.empty() ? "Step " + std::to_string(i + 1) : std::string(trimmed);
    std::optional<std::string> working_directory;
    if (step.working_directory && !text::is_blank(*step.working_directory)) {
      working_directory = step.working_directory;
    }

    auto stmt = Statement::prepare(conn, kInsertStep);
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, id);
    stmt->bind_text(2, workflow_id);
    stmt->bind_text(3, name);
    stmt->bind_text(4, step.command_text);
    stmt->bind_text(5, step.shell.value_or("default"));
    stmt->bind_text(6, working_directory);
    stmt->bind_text(7, step.on_failure.value_or("abort"));
    stmt->bind_int(8, std::int64_t{step.retry_count.value_or(0)});
    stmt->bind_text(9, step.condition.value_or("always"));
    stmt->bind_int(10, step.timeout_ms);
    stmt->bind_int(11, std::int64_t{step.order_index.value_or(static_cast<std::int32_t>(i))});
    if (auto ok = stmt->run(); !ok) return ok;
  }
  return {};
}

// ---- execution history -----------------------------------------------------

constexpr const char* kHistoryColumns =
    "SELECT id, recipe_id, recipe_command_id, command_text, shell, started_at, finished_at, duration_ms, "
    "exit_code, output, error_output, status FROM execution_history ";

Result<ExecutionHistory> row_to_execution_history(const Statement& stmt) {
  RowReader row(stmt);
  ExecutionHistory e;
  e.id = row.text(0);
  e.recipe_id = row.opt_text(1);
  e.recipe_command_id = row.opt_text(2);
  e.command_text = row.text(3);
  e.shell = row.text(4);
  e.started_at = row.text(5);
  e.finished_at = row.opt_text(6);
  e.duration_ms = row.opt_int64(7);
  e.exit_code = row.opt_int32(8);
  e.output = row.opt_text(9);
  e.error_output = row.opt_text(10);
  e.status = row.text(11);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return e;
}

// ---- collections, global variables, plugins, settings ---------------------

constexpr const char* kSelectCollectionById =
    "SELECT id, name, parent_id, icon, color, sort_order, created_at, updated_at FROM collections WHERE id = ?1";
constexpr const char* kSelectGlobalVariableById =
    "SELECT id, name, value, is_secret, scope, description, created_at, updated_at FROM global_variables "
    "WHERE id = ?1";

Result<Collection> row_to_collection(const Statement& stmt) {
  RowReader row(stmt);
  Collection c;
  c.id = row.text(0);
  c.name = row.text(1);
  c.parent_id = row.opt_text(2);
  c.icon = row.opt_text(3);
  c.color = row.opt_text(4);
  c.sort_order = row.int32(5);
  c.created_at = row.text(6);
  c.updated_at = row.text(7);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return c;
}

Result<GlobalVariable> row_to_global_variable(const Statement& stmt) {
  RowReader row(stmt);
  GlobalVariable v;
  v.id = row.text(0);
  v.name = row.text(1);
  v.value = row.text(2);
  v.is_secret = row.boolean(3);
  v.scope = row.text(4);
  v.description = row.text(5);
  v.created_at = row.text(6);
  v.updated_at = row.text(7);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return v;
}

Result<Plugin> row_to_plugin(const Statement& stmt) {
  RowReader row(stmt);
  Plugin p;
  p.id = row.text(0);
  p.name = row.text(1);
  p.version = row.text(2);
  p.author = row.opt_text(3);
  p.description = row.opt_text(4);
  p.created_at = row.text(5);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return p;
}

// Every row of a statement without parameters, mapped by `map_row`.
template <class MapRow>
auto read_all(sqlite3* conn, const char* sql, MapRow&& map_row) -> decltype(db::collect_rows(
    std::declval<Statement&>(), map_row)) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return fail(std::move(stmt));
  return db::collect_rows(*stmt, map_row);
}

// The first row of a statement whose parameter ?1 is `id`, mapped.
template <class MapRow>
auto read_one(sqlite3* conn, const char* sql, const std::string& id, MapRow&& map_row)
    -> decltype(map_row(std::declval<const Statement&>())) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return fail(std::move(stmt));
  stmt->bind_text(1, id);
  if (auto found = stmt->first_row(); !found) return fail(std::move(found));
  return map_row(*stmt);
}

Result<std::optional<std::string>> read_setting_value(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(std::move(row));
  if (!*row) return std::nullopt;
  auto value = stmt.text(0);
  if (!value) return fail(std::move(value));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace

std::expected<std::unique_ptr<SqliteStorage>, std::string> SqliteStorage::open(const std::string& path) {
  auto conn = db::open_connection(path);
  if (!conn) return fail(std::move(conn));
  return std::make_unique<SqliteStorage>(std::move(*conn));
}

// ---- plugins -----------------------------------------------------------------

std::expected<std::vector<Plugin>, std::string> SqliteStorage::get_plugins() {
  return conn_.with_lock([](sqlite3* conn) {
    return read_all(conn, "SELECT id, name, version, author, description, created_at FROM plugins ORDER BY name ASC",
                    row_to_plugin);
  });
}

std::expected<void, std::string> SqliteStorage::upsert_plugin(Plugin plugin) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<void> {
    auto stmt = Statement::prepare(
        conn,
        "INSERT INTO plugins (id, name, version, author, description) VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "             ON CONFLICT(id) DO UPDATE SET name = excluded.name, version = excluded.version, author = "
        "excluded.author, description = excluded.description");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, plugin.id);
    stmt->bind_text(2, plugin.name);
    stmt->bind_text(3, plugin.version);
    stmt->bind_text(4, plugin.author);
    stmt->bind_text(5, plugin.description);
    return stmt->run();
  });
}

namespace {
Result<void> delete_by_id(sqlite3* conn, const char* sql, const std::string& id) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return fail(std::move(stmt));
  stmt->bind_text(1, id);
  return stmt->run();
}
}  // namespace

std::expected<void, std::string> SqliteStorage::delete_plugin(std::string id) {
  return conn_.with_lock(
      [&](sqlite3* conn) { return delete_by_id(conn, "DELETE FROM plugins WHERE id = ?1", id); });
}

// ---- collections -------------------------------------------------------------

std::expected<std::vector<Collection>, std::string> SqliteStorage::get_collections() {
  return conn_.with_lock([](sqlite3* conn) {
    return read_all(conn,
                    "SELECT id, name, parent_id, icon, color, sort_order, created_at, updated_at FROM collections "
                    "ORDER BY sort_order ASC, name ASC",
                    row_to_collection);
  });
}

std::expected<Collection, std::string> SqliteStorage::create_collection(CreateCollectionPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Collection> {
    const std::string id = db::new_id();
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO collections (id, name, parent_id, icon, color, sort_order) VALUES "
                                   "(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, id);
    stmt->bind_text(2, payload.name);
    stmt->bind_text(3, payload.parent_id);
    stmt->bind_text(4, payload.icon);
    stmt->bind_text(5, payload.color);
    stmt->bind_int(6, std::int64_t{payload.sort_order.value_or(0)});
    if (auto ok = stmt->run(); !ok) return fail(std::move(ok));
    return read_one(conn, kSelectCollectionById, id, row_to_collection);
  });
}

std::expected<Collection, std::string> SqliteStorage::update_collection(std::string id,
                                                                        CreateCollectionPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Collection> {
    auto stmt = Statement::prepare(conn,
                                   "UPDATE collections SET name = ?1, parent_id = ?2, icon = ?3, color = ?4, "
                                   "sort_order = ?5, updated_at = datetime('now') WHERE id = ?6");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, payload.name);
    stmt->bind_text(2, payload.parent_id);
    stmt->bind_text(3, payload.icon);
    stmt->bind_text(4, payload.color);
    stmt->bind_int(5, std::int64_t{payload.sort_order.value_or(0)});
    stmt->bind_text(6, id);
    if (auto ok = stmt->run(); !ok) return fail(std::move(ok));
    return read_one(conn, kSelectCollectionById, id, row_to_collection);
  });
}

std::expected<void, std::string> SqliteStorage::delete_collection(std::string id) {
  return conn_.with_lock(
      [&](sqlite3* conn) { return delete_by_id(conn, "DELETE FROM collections WHERE id = ?1", id); });
}

// ---- recipes -----------------------------------------------------------------

std::expected<std::vector<Recipe>, std::string> SqliteStorage::get_recipes() {
  return conn_.with_lock([](sqlite3* conn) -> Result<std::vector<Recipe>> {
    struct Overrides {
      std::optional<std::string> commands;
      std::optional<std::string> variables;
    };
    std::vector<Recipe> recipes;
    std::vector<Overrides> overrides;
    {
      auto stmt = Statement::prepare(conn, kSelectRecipes);
      if (!stmt) return fail(std::move(stmt));
      for (;;) {
        auto more = stmt->step();
        if (!more) return fail(std::move(more));
        if (!*more) break;
        RowReader row(*stmt);
        Recipe recipe;
        recipe.id = row.text(0);
        Overrides o{row.opt_text(13), row.opt_text(14)};
        read_recipe_fields(row, recipe);
        if (auto ok = row.status(); !ok) return fail(std::move(ok));
        recipes.push_back(std::move(recipe));
        overrides.push_back(std::move(o));
      }
    }
    if (recipes.empty()) return recipes;

    // Base rows go straight to their recipe: the id index stands for the
    // maps from recipe id to list, since every list starts empty.
    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(recipes.size());
    std::vector<std::string> command_ids;
    std::vector<std::string> variable_ids;
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      index_of.emplace(recipes[i].id, i);
      if (!overrides[i].commands) command_ids.push_back(recipes[i].id);
      if (!overrides[i].variables) variable_ids.push_back(recipes[i].id);
    }
    // The recipe a base row belongs to, unless that list of it comes from
    // its override JSON.
    const auto base_owner = [&](const std::string& recipe_id,
                                std::optional<std::string> Overrides::*override_json) -> Recipe* {
      const auto found = index_of.find(recipe_id);
      if (found == index_of.end() || overrides[found->second].*override_json) return nullptr;
      return &recipes[found->second];
    };

    auto commands_read = for_each_row_of(conn, kSelectCommandsHead, kSelectCommandsTail, command_ids,
                                         [&](const Statement& stmt) -> Result<void> {
                                           RowReader row(stmt);
                                           RecipeCommand c;
                                           c.id = row.text(0);
                                           c.recipe_id = row.text(1);
                                           c.command_text = row.text(2);
                                           c.shell = row.text(3);
                                           c.working_directory = row.opt_text(4);
                                           c.order_index = row.int32(5);
                                           if (auto ok = row.status(); !ok) return ok;
                                           if (Recipe* owner = base_owner(c.recipe_id, &Overrides::commands)) {
                                             owner->commands.push_back(std::move(c));
                                           }
                                           return {};
                                         });
    if (!commands_read) return fail(std::move(commands_read));

    auto variables_read = for_each_row_of(conn, kSelectVariablesHead, kSelectVariablesTail, variable_ids,
                                          [&](const Statement& stmt) -> Result<void> {
                                            RowReader row(stmt);
                                            RecipeVariable v;
                                            v.id = row.text(0);
                                            v.recipe_id = row.text(1);
                                            v.name = row.text(2);
                                            v.label = row.opt_text(3);
                                            v.var_type = row.text(4);
                                            v.default_value = row.opt_text(5);
                                            v.options = row.opt_text(6);
                                            v.required = row.boolean(7);
                                            v.sort_order = row.int32(8);
                                            if (auto ok = row.status(); !ok) return ok;
                                            if (Recipe* owner = base_owner(v.recipe_id, &Overrides::variables)) {
                                              owner->variables.push_back(std::move(v));
                                            }
                                            return {};
                                          });
    if (!variables_read) return fail(std::move(variables_read));

    // An override list that cannot be read leaves that list empty here; the
    // single-recipe read reports it instead.
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      if (overrides[i].commands) {
        if (auto parsed = db::read_override_commands(*overrides[i].commands)) recipes[i].commands = std::move(*parsed);
      }
      if (overrides[i].variables) {
        if (auto parsed = db::read_override_variables(*overrides[i].variables)) {
          recipes[i].variables = std::move(*parsed);
        }
      }
    }
    return recipes;
  });
}

std::expected<Recipe, std::string> SqliteStorage::get_recipe(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) { return get_recipe_internal(conn, id); });
}

std::expected<Recipe, std::string> SqliteStorage::create_recipe(CreateRecipePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Recipe> {
    std::string recipe_id;
    auto written = db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      recipe_id = db::new_id();
      {
        auto stmt = Statement::prepare(conn, kInsertRecipe);
        if (!stmt) return fail(std::move(stmt));
        stmt->bind_text(1, recipe_id);
        stmt->bind_text(2, payload.plugin_id);
        stmt->bind_text(3, payload.collection_id);
        stmt->bind_text(4, payload.title);
        stmt->bind_text(5, payload.technology);
        stmt->bind_text(6, payload.description);
        stmt->bind_text(7, payload.syntax);
        stmt->bind_text(8, payload.expected_output);
        stmt->bind_text(9, payload.security_notes);
        if (auto ok = stmt->run(); !ok) return ok;
      }
      for (const auto& command : payload.commands) {
        auto stmt = Statement::prepare(conn, kInsertRecipeCommand);
        if (!stmt) return fail(std::move(stmt));
        stmt->bind_text(1, db::new_id());
        stmt->bind_text(2, recipe_id);
        stmt->bind_text(3, command.command_text);
        stmt->bind_text(4, command.shell.value_or("default"));
        stmt->bind_text(5, command.working_directory);
        stmt->bind_int(6, std::int64_t{command.order_index.value_or(0)});
        if (auto ok = stmt->run(); !ok) return ok;
      }
      for (const auto& variable : payload.variables) {
        std::optional<std::string> options;
        if (variable.options) options = db::options_text(*variable.options);
        auto stmt = Statement::prepare(conn, kInsertRecipeVariable);
        if (!stmt) return fail(std::move(stmt));
        stmt->bind_text(1, db::new_id());
        stmt->bind_text(2, recipe_id);
        stmt->bind_text(3, variable.name);
        stmt->bind_text(4, variable.label);
        stmt->bind_text(5, variable.var_type);
        stmt->bind_text(6, variable.default_value);
        stmt->bind_text(7, options);
        stmt->bind_bool(8, variable.required);
        stmt->bind_int(9, std::int64_t{variable.sort_order});
        if (auto ok = stmt->run(); !ok) return ok;
      }
      return {};
    });
    if (!written) return fail(std::move(written));
    return get_recipe_internal(conn, recipe_id);
  });
}

std::expected<Recipe, std::string> SqliteStorage::update_recipe(std::string id, CreateRecipePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Recipe> {
    // Only whether the recipe exists matters here; its lists are about to be
    // replaced, so an unreadable override list must not block the repair.
    if (auto existing = get_recipe_internal(conn, id, UnreadableOverride::kBaseRows); !existing) {
      return fail(std::move(existing));
    }
    const std::string override_id = db::new_id();

    std::vector<RecipeCommand> commands;
    commands.reserve(payload.commands.size());
    for (std::size_t p = 0; p < payload.commands.size(); ++p) {
      auto& given = payload.commands[p];
      commands.push_back(RecipeCommand{
          .id = db::new_id(),
          .recipe_id = id,
          .command_text = std::move(given.command_text),
          .shell = given.shell.value_or("default"),
          .working_directory = std::move(given.working_directory),
          .order_index = given.order_index.value_or(static_cast<std::int32_t>(p)),
      });
    }
    std::vector<RecipeVariable> variables;
    variables.reserve(payload.variables.size());
    for (auto& given : payload.variables) {
      variables.push_back(RecipeVariable{
          .id = db::new_id(),
          .recipe_id = id,
          .name = std::move(given.name),
          .label = std::move(given.label),
          .var_type = std::move(given.var_type),
          .default_value = std::move(given.default_value),
          .options = given.options ? std::optional<std::string>(db::options_text(*given.options)) : std::nullopt,
          .required = given.required,
          .sort_order = given.sort_order,
      });
    }

    auto stmt = Statement::prepare(conn, kUpsertOverride);
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, override_id);
    stmt->bind_text(2, id);
    stmt->bind_text(3, payload.title);
    stmt->bind_text(4, payload.technology);
    stmt->bind_text(5, payload.description);
    stmt->bind_text(6, payload.syntax);
    stmt->bind_text(7, payload.expected_output);
    stmt->bind_text(8, payload.security_notes);
    stmt->bind_text(9, db::write_override_commands(commands));
    stmt->bind_text(10, db::write_override_variables(variables));
    if (auto ok = stmt->run(); !ok) return fail(std::move(ok));
    return get_recipe_internal(conn, id);
  });
}

std::expected<void, std::string> SqliteStorage::delete_recipe(std::string id) {
  return conn_.with_lock(
      [&](sqlite3* conn) { return delete_by_id(conn, "DELETE FROM immutable_recipes WHERE id = ?1", id); });
}

std::expected<void, std::string> SqliteStorage::toggle_recipe_favorite(std::string id, bool is_favorite) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<void> {
    const std::string override_id = db::new_id();
    auto stmt = Statement::prepare(conn, kToggleFavorite);
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, override_id);
    stmt->bind_text(2, id);
    stmt->bind_bool(3, is_favorite);
    return stmt->run();
  });
}

// ---- workflows ---------------------------------------------------------------

std::expected<std::vector<Workflow>, std::string> SqliteStorage::get_workflows() {
  return conn_.with_lock([](sqlite3* conn) -> Result<std::vector<Workflow>> {
    auto stmt =
        Statement::prepare(conn, "SELECT id, name, description, created_at, updated_at FROM workflows ORDER BY "
                                 "updated_at DESC");
    if (!stmt) return fail(std::move(stmt));
    return db::collect_rows(*stmt, [&](const Statement& stmt) -> Result<Workflow> {
      RowReader row(stmt);
      Workflow w;
      w.id = row.text(0);
      w.name = row.text(1);
      w.description = row.opt_text(2);
      w.created_at = row.text(3);
      w.updated_at = row.text(4);
      if (auto ok = row.status(); !ok) return fail(std::move(ok));
      auto steps = load_workflow_steps(conn, w.id);
      if (!steps) return fail(std::move(steps));
      w.steps = std::move(*steps);
      return w;
    });
  });
}

std::expected<Workflow, std::string> SqliteStorage::get_workflow(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Workflow> {
    Workflow w;
    {
      auto stmt = Statement::prepare(conn, "SELECT name, description, created_at, updated_at FROM workflows WHERE "
                                           "id = ?1");
      if (!stmt) return fail(std::move(stmt));
      stmt->bind_text(1, id);
      auto found = stmt->step();
      if (!found) return fail(std::move(found));
      if (!*found) return std::unexpected(no_workflow(id));
      RowReader row(*stmt);
      w.id = id;
      w.name = row.text(0);
      w.description = row.opt_text(1);
      w.created_at = row.text(2);
      w.updated_at = row.text(3);
      if (auto ok = row.status(); !ok) return fail(std::move(ok));
    }
    auto steps = load_workflow_steps(conn, id);
    if (!steps) return fail(std::move(steps));
    w.steps = std::move(*steps);
    return w;
  });
}

std::expected<Workflow, std::string> SqliteStorage::create_workflow(CreateWorkflowPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Workflow> {
    const std::string id = db::new_id();
    const std::string now = db::now_rfc3339();
    const std::string name(text::trim(payload.name));
    auto written = db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      auto stmt = Statement::prepare(conn, "INSERT INTO workflows (id, name, description, created_at, updated_at) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!stmt) return fail(std::move(stmt));
      stmt->bind_text(1, id);
      stmt->bind_text(2, name);
      stmt->bind_text(3, payload.description);
      stmt->bind_text(4, now);
      stmt->bind_text(5, now);
      if (auto ok = stmt->run(); !ok) return ok;
      return insert_workflow_steps(conn, id, payload.steps);
    });
    if (!written) return fail(std::move(written));
    auto steps = load_workflow_steps(conn, id);
    if (!steps) return fail(std::move(steps));
    return Workflow{.id = id,
                    .name = name,
                    .description = std::move(payload.description),
                    .created_at = now,
                    .updated_at = now,
                    .steps = std::move(*steps)};
  });
}

std::expected<Workflow, std::string> SqliteStorage::update_workflow(std::string id, CreateWorkflowPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Workflow> {
    const std::string now = db::now_rfc3339();
    const std::string name(text::trim(payload.name));
    auto written = db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      auto stmt = Statement::prepare(conn,
                                     "UPDATE workflows SET name = ?1, description = ?2, updated_at = ?3 WHERE id = ?4");
      if (!stmt) return fail(std::move(stmt));
      stmt->bind_text(1, name);
      stmt->bind_text(2, payload.description);
      stmt->bind_text(3, now);
      stmt->bind_text(4, id);
      if (auto ok = stmt->run(); !ok) return ok;
      if (sqlite3_changes64(conn) == 0) return std::unexpected(no_workflow(id));
      if (auto ok = delete_by_id(conn, "DELETE FROM workflow_steps WHERE workflow_id = ?1", id); !ok) return ok;
      return insert_workflow_steps(conn, id, payload.steps);
    });
    if (!written) return fail(std::move(written));
    auto created_at = read_one(conn, "SELECT created_at FROM workflows WHERE id = ?1", id,
                               [](const Statement& stmt) { return stmt.text(0); });
    if (!created_at) return fail(std::move(created_at));
    auto steps = load_workflow_steps(conn, id);
    if (!steps) return fail(std::move(steps));
    return Workflow{.id = id,
                    .name = name,
                    .description = std::move(payload.description),
                    .created_at = std::move(*created_at),
                    .updated_at = now,
                    .steps = std::move(*steps)};
  });
}

std::expected<void, std::string> SqliteStorage::delete_workflow(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) {
    // One transaction, so that a failure never leaves a workflow without its steps.
    return db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      if (auto ok = delete_by_id(conn, "DELETE FROM workflow_steps WHERE workflow_id = ?1", id); !ok) return ok;
      return delete_by_id(conn, "DELETE FROM workflows WHERE id = ?1", id);
    });
  });
}

// ---- global variables ----------------------------------------------------------

std::expected<std::vector<GlobalVariable>, std::string> SqliteStorage::get_global_variables() {
  return conn_.with_lock([](sqlite3* conn) {
    return read_all(conn,
                    "SELECT id, name, value, is_secret, scope, description, created_at, updated_at FROM "
                    "global_variables ORDER BY name ASC",
                    row_to_global_variable);
  });
}

std::expected<GlobalVariable, std::string> SqliteStorage::create_global_variable(CreateGlobalVariablePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<GlobalVariable> {
    const std::string id = db::new_id();
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO global_variables (id, name, value, is_secret, scope, description) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, id);
    stmt->bind_text(2, payload.name);
    stmt->bind_text(3, payload.value);
    stmt->bind_bool(4, payload.is_secret);
    stmt->bind_text(5, payload.scope);
    stmt->bind_text(6, payload.description);
    if (auto ok = stmt->run(); !ok) return fail(std::move(ok));
    return read_one(conn, kSelectGlobalVariableById, id, row_to_global_variable);
  });
}

std::expected<GlobalVariable, std::string> SqliteStorage::update_global_variable(std::string id,
                                                                                 CreateGlobalVariablePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<GlobalVariable> {
    auto stmt = Statement::prepare(conn,
                                   "UPDATE global_variables SET name = ?1, value = ?2, is_secret = ?3, scope = ?4, "
                                   "description = ?5, updated_at = datetime('now') WHERE id = ?6");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, payload.name);
    stmt->bind_text(2, payload.value);
    stmt->bind_bool(3, payload.is_secret);
    stmt->bind_text(4, payload.scope);
    stmt->bind_text(5, payload.description);
    stmt->bind_text(6, id);
    if (auto ok = stmt->run(); !ok) return fail(std::move(ok));
    return read_one(conn, kSelectGlobalVariableById, id, row_to_global_variable);
  });
}

std::expected<void, std::string> SqliteStorage::delete_global_variable(std::string id) {
  return conn_.with_lock(
      [&](sqlite3* conn) { return delete_by_id(conn, "DELETE FROM global_variables WHERE id = ?1", id); });
}

// ---- settings and the drelm hash -------------------------------------------------

std::expected<std::optional<std::string>, std::string> SqliteStorage::get_setting(std::string key) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<std::optional<std::string>> {
    auto stmt = Statement::prepare(conn, "SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, key);
    return read_setting_value(*stmt);
  });
}

std::expected<void, std::string> SqliteStorage::set_setting(std::string key, std::string value) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<void> {
    auto stmt = Statement::prepare(
        conn, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, key);
    stmt->bind_text(2, value);
    return stmt->run();
  });
}

std::expected<std::optional<std::string>, std::string> SqliteStorage::get_drelm_hash() {
  return conn_.with_lock([](sqlite3* conn) -> Result<std::optional<std::string>> {
    auto stmt = Statement::prepare(conn, "SELECT value FROM settings WHERE key = 'drelm_hash'");
    if (!stmt) return fail(std::move(stmt));
    return read_setting_value(*stmt);
  });
}

std::expected<void, std::string> SqliteStorage::set_drelm_hash(std::string hash) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<void> {
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO settings (key, value) VALUES ('drelm_hash', ?1) ON CONFLICT(key) DO "
                                   "UPDATE SET value = excluded.value");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, hash);
    return stmt->run();
  });
}

// ---- execution history -------------------------------------------------------------

std::expected<std::vector<ExecutionHistory>, std::string> SqliteStorage::get_execution_history(
    std::string recipe_id) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<std::vector<ExecutionHistory>> {
    auto stmt = Statement::prepare(
        conn, std::string(kHistoryColumns) + "WHERE recipe_id = ?1 ORDER BY started_at DESC LIMIT 100");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, recipe_id);
    return db::collect_rows(*stmt, row_to_execution_history);
  });
}

std::expected<std::vector<ExecutionHistory>, std::string> SqliteStorage::get_recent_executions(std::int64_t limit) {
  const std::int64_t clamped = limit < 2 ? 1 : (limit >= 200 ? 200 : limit);
  return conn_.with_lock([&](sqlite3* conn) -> Result<std::vector<ExecutionHistory>> {
    auto stmt = Statement::prepare(conn, std::string(kHistoryColumns) + "ORDER BY started_at DESC LIMIT ?1");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_int(1, clamped);
    return db::collect_rows(*stmt, row_to_execution_history);
  });
}

std::expected<ExecutionHistory, std::string> SqliteStorage::get_execution(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<ExecutionHistory> {
    auto stmt = Statement::prepare(conn, std::string(kHistoryColumns) + "WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, id);
    auto found = stmt->step();
    if (!found) return fail(std::move(found));
    if (!*found) return std::unexpected("No execution with id '" + id + "'");
    return row_to_execution_history(*stmt);
  });
}

std::expected<void, std::string> SqliteStorage::log_execution(ExecutionHistory entry) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<void> {
    auto stmt = Statement::prepare(
        conn,
        "INSERT INTO execution_history (id, recipe_id, recipe_command_id, command_text, shell, started_at, "
        "finished_at, duration_ms, exit_code, output, error_output, status) \n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!stmt) return fail(std::move(stmt));
    stmt->bind_text(1, entry.id);
    stmt->bind_text(2, entry.recipe_id);
    stmt->bind_text(3, entry.recipe_command_id);
    stmt->bind_text(4, entry.command_text);
    stmt->bind_text(5, entry.shell);
    stmt->bind_text(6, entry.started_at);
    stmt->bind_text(7, entry.finished_at);
    stmt->bind_int(8, entry.duration_ms);
    stmt->bind_int(9, entry.exit_code);
    stmt->bind_text(10, entry.output);
    stmt->bind_text(11, entry.error_output);
    stmt->bind_text(12, entry.status);
    return stmt->run();
  });
}

}  // namespace tarnwick
