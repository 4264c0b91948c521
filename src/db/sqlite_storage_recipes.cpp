// The recipe operations of SqliteStorage: base rows in immutable_recipes and
// its command and variable tables, merged with the user's override row.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/override_json.hpp"
#include "db/recipe_reads.hpp"
#include "db/sqlite_access.hpp"
#include "db/sqlite_storage.hpp"
#include "db/stamps.hpp"

namespace tarnwick {
namespace {

using db::fail;
using db::Result;
using db::Statement;

// Never reformat a statement: its exact text reaches clients in "{message} in {statement} at offset {n}".
// The read statements are in recipe_reads.hpp.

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

constexpr const char* kDeleteRecipe = "DELETE FROM immutable_recipes WHERE id = ?1";

// ---- mapping rows ------------------------------------------------------------

// The override JSON texts of a merged recipe row; a list the user has not
// replaced is absent.
struct OverrideLists {
  std::optional<std::string> commands;
  std::optional<std::string> variables;
};

// Which columns of a merged recipe row are read first. The list and the
// single-recipe read differ here, and of a row with several unreadable
// columns each reports the fault it meets first.
enum class ReadFirst { kId, kOverrideLists };

// The mappers fill the caller's objects, so that get_recipes moves each row
// once, into its place.

// A merged recipe row, without the recipe's lists.
Result<void> read_row(const Statement& stmt, ReadFirst first, Recipe& recipe, OverrideLists& overrides) {
  const auto& at = db::kRecipeColumns;
  db::RowReader row(stmt);
  if (first == ReadFirst::kId) recipe.id = row.text(at.id);
  overrides.commands = row.opt_text(at.override_commands_json);
  overrides.variables = row.opt_text(at.override_variables_json);
  if (first == ReadFirst::kOverrideLists) recipe.id = row.text(at.id);
  recipe.plugin_id = row.opt_text(at.plugin_id);
  recipe.collection_id = row.opt_text(at.collection_id);
  recipe.title = row.text(at.title);
  recipe.technology = row.opt_text(at.technology);
  recipe.description = row.opt_text(at.description);
  recipe.syntax = row.opt_text(at.syntax);
  recipe.expected_output = row.opt_text(at.expected_output);
  recipe.security_notes = row.opt_text(at.security_notes);
  recipe.is_favorite = row.boolean(at.is_favorite);
  recipe.sort_order = row.int32(at.sort_order);
  recipe.created_at = row.text(at.created_at);
  recipe.updated_at = row.text(at.updated_at);
  return row.status();
}

// A base command row; without a recipe_id column, recipe_id is left as it is.
Result<void> read_row(const Statement& stmt, const db::CommandColumns& at, RecipeCommand& c) {
  db::RowReader row(stmt);
  c.id = row.text(at.id);
  if (at.recipe_id) c.recipe_id = row.text(*at.recipe_id);
  c.command_text = row.text(at.command_text);
  c.shell = row.text(at.shell);
  c.working_directory = row.opt_text(at.working_directory);
  c.order_index = row.int32(at.order_index);
  return row.status();
}

// A base variable row; without a recipe_id column, recipe_id is left as it is.
Result<void> read_row(const Statement& stmt, const db::VariableColumns& at, RecipeVariable& v) {
  db::RowReader row(stmt);
  v.id = row.text(at.id);
  if (at.recipe_id) v.recipe_id = row.text(*at.recipe_id);
  v.name = row.text(at.name);
  v.label = row.opt_text(at.label);
  v.var_type = row.text(at.var_type);
  v.default_value = row.opt_text(at.default_value);
  v.options = row.opt_text(at.options);
  v.required = row.boolean(at.required);
  v.sort_order = row.int32(at.sort_order);
  return row.status();
}

// ---- reading one recipe ------------------------------------------------------

// How get_recipe_internal treats an override list that cannot be read.
enum class UnreadableOverride {
  kFail,      // the read fails, naming the recipe: never run replaced commands
  kBaseRows,  // the base rows stand in; only where the result is not used
};

// One list of a recipe (`what`: "commands" or "variables"): the user's
// override list when the row has one, else the base rows from `read_base`.
template <class ReadOverride, class ReadBase>
auto list_of(const std::string& recipe_id, const char* what, const std::optional<std::string>& override_json,
             UnreadableOverride unreadable, ReadOverride&& read_override, ReadBase&& read_base)
    -> decltype(read_base()) {
  if (override_json) {
    auto parsed = read_override(*override_json);
    if (parsed) return parsed;
    if (unreadable == UnreadableOverride::kFail) {
      return std::unexpected("Cannot read the override " + std::string(what) + " of recipe '" + recipe_id +
                             "': " + parsed.error());
    }
  }
  return read_base();
}

// The base rows (commands or variables) of the recipe whose id is ?1.
template <class Item, class Columns>
Result<std::vector<Item>> base_rows_of(sqlite3* conn, const char* sql, const Columns& at,
                                       const std::string& recipe_id) {
  return db::query_all(
      conn, sql,
      [&](const Statement& stmt) -> Result<Item> {
        Item item;
        item.recipe_id = recipe_id;
        if (auto ok = read_row(stmt, at, item); !ok) return fail(std::move(ok));
        return item;
      },
      recipe_id);
}

// One merged recipe on a connection whose lock the caller holds.
Result<Recipe> get_recipe_internal(sqlite3* conn, const std::string& id,
                                   UnreadableOverride unreadable = UnreadableOverride::kFail) {
  Recipe recipe;
  OverrideLists overrides;
  auto found = db::query_one(
      conn, db::kSelectRecipe,
      [&](const Statement& stmt) { return read_row(stmt, ReadFirst::kOverrideLists, recipe, overrides); }, id);
  if (!found) return fail(std::move(found));

  auto commands = list_of(id, "commands", overrides.commands, unreadable, db::read_override_commands, [&] {
    return base_rows_of<RecipeCommand>(conn, db::kSelectRecipeCommands, db::kRecipeCommandsColumns, id);
  });
  if (!commands) return fail(std::move(commands));
  recipe.commands = std::move(*commands);

  auto variables = list_of(id, "variables", overrides.variables, unreadable, db::read_override_variables, [&] {
    return base_rows_of<RecipeVariable>(conn, db::kSelectRecipeVariables, db::kRecipeVariablesColumns, id);
  });
  if (!variables) return fail(std::move(variables));
  recipe.variables = std::move(*variables);
  return recipe;
}

// ---- reading every recipe ----------------------------------------------------

// Runs the IN-list statement over `ids` in chunks that stay within the
// engine's limit on parameters, handing each row to `on_row`.
template <class OnRow>
Result<void> for_each_row_of(sqlite3* conn, const char* head, const char* tail, const std::vector<std::string>& ids,
                             OnRow&& on_row) {
  const int limit = sqlite3_limit(conn, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t chunk = std::min(static_cast<std::size_t>(std::max(limit, 1)), db::kIdsPerStatement);
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    const std::size_t count = std::min(chunk, ids.size() - start);
    auto stmt = Statement::prepare(conn, std::string(head) + db::parameter_list(count) + tail);
    if (!stmt) return fail(std::move(stmt));
    for (std::size_t i = 0; i < count; ++i) stmt->bind(static_cast<int>(i + 1), ids[start + i]);
    if (auto read = db::for_each_row(*stmt, on_row); !read) return read;
  }
  return {};
}

}  // namespace

std::expected<std::vector<Recipe>, std::string> SqliteStorage::get_recipes() {
  return conn_.with_lock([](sqlite3* conn) -> Result<std::vector<Recipe>> {
    std::vector<Recipe> recipes;
    std::vector<OverrideLists> overrides;
    {
      auto stmt = Statement::prepare(conn, db::kSelectRecipes);
      if (!stmt) return fail(std::move(stmt));
      auto read = db::for_each_row(*stmt, [&](const Statement& stmt) -> Result<void> {
        Recipe recipe;
        OverrideLists o;
        if (auto ok = read_row(stmt, ReadFirst::kId, recipe, o); !ok) return ok;
        recipes.push_back(std::move(recipe));
        overrides.push_back(std::move(o));
        return {};
      });
      if (!read) return fail(std::move(read));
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
    // Hands each base row to the recipe it belongs to, unless that list of
    // the recipe comes from its override JSON.
    const auto read_base_rows = [&]<class Item>(const char* head, const char* tail, const std::vector<std::string>& ids,
                                                const auto& columns,
                                                std::optional<std::string> OverrideLists::*override_json,
                                                std::vector<Item> Recipe::*list) {
      return for_each_row_of(conn, head, tail, ids, [&](const Statement& stmt) -> Result<void> {
        Item item;
        if (auto ok = read_row(stmt, columns, item); !ok) return ok;
        const auto found = index_of.find(item.recipe_id);
        if (found != index_of.end() && !(overrides[found->second].*override_json)) {
          (recipes[found->second].*list).push_back(std::move(item));
        }
        return {};
      });
    };

    auto commands_read = read_base_rows(db::kSelectCommandsHead, db::kSelectCommandsTail, command_ids,
                                        db::kCommandsColumns, &OverrideLists::commands, &Recipe::commands);
    if (!commands_read) return fail(std::move(commands_read));
    auto variables_read = read_base_rows(db::kSelectVariablesHead, db::kSelectVariablesTail, variable_ids,
                                         db::kVariablesColumns, &OverrideLists::variables, &Recipe::variables);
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
      if (auto ok = db::execute(conn, kInsertRecipe, recipe_id, payload.plugin_id, payload.collection_id,
                                payload.title, payload.technology, payload.description, payload.syntax,
                                payload.expected_output, payload.security_notes);
          !ok) {
        return ok;
      }
      for (const auto& command : payload.commands) {
        if (auto ok = db::execute(conn, kInsertRecipeCommand, db::new_id(), recipe_id, command.command_text,
                                  command.shell.value_or("default"), command.working_directory,
                                  command.order_index.value_or(0));
            !ok) {
          return ok;
        }
      }
      for (const auto& variable : payload.variables) {
        std::optional<std::string> options;
        if (variable.options) options = db::options_text(*variable.options);
        if (auto ok = db::execute(conn, kInsertRecipeVariable, db::new_id(), recipe_id, variable.name, variable.label,
                                  variable.var_type, variable.default_value, options, variable.required,
                                  variable.sort_order);
            !ok) {
          return ok;
        }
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

    if (auto ok = db::execute(conn, kUpsertOverride, override_id, id, payload.title, payload.technology,
                              payload.description, payload.syntax, payload.expected_output, payload.security_notes,
                              db::write_override_commands(commands), db::write_override_variables(variables));
        !ok) {
      return fail(std::move(ok));
    }
    return get_recipe_internal(conn, id);
  });
}

std::expected<void, std::string> SqliteStorage::delete_recipe(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kDeleteRecipe, id); });
}

std::expected<void, std::string> SqliteStorage::toggle_recipe_favorite(std::string id, bool is_favorite) {
  return conn_.with_lock([&](sqlite3* conn) {
    const std::string override_id = db::new_id();
    return db::execute(conn, kToggleFavorite, override_id, id, is_favorite);
  });
}

}  // namespace tarnwick
