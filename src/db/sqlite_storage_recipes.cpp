// The recipe operations of SqliteStorage: base rows in immutable_recipes and
// its command and variable tables, merged with the user's override row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/override_json.hpp"
#include "db/recipe_reads.hpp"
#include "db/recipe_rows.hpp"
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
// Column order matches the ?1..?6 arguments passed in create_recipe.
constexpr const char* kInsertRecipeCommand =
    "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, shell, working_directory, order_index) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kInsertRecipeVariable =
    "INSERT INTO immutable_recipe_variables (id, recipe_id, name, label, var_type, default_value, options, "
    "required, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Keyed on immutable_recipe_id, so a recipe has at most one override row. When that row exists,
// its id stays unchanged and only the listed columns are overwritten; the new ?1 is used only by a
// first insert. updated_at comes from SQLite's datetime('now'), a UTC "YYYY-MM-DD HH:MM:SS" text
// rather than the RFC 3339 form of stamps.hpp.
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

// On conflict only is_favorite and updated_at change, so the texts and lists of an existing
// override survive a toggle. A first insert writes no override texts or lists.
constexpr const char* kToggleFavorite =
    "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, is_favorite, updated_at) \n"
    "             VALUES (?1, ?2, ?3, datetime('now'))\n"
    "             ON CONFLICT(immutable_recipe_id) DO UPDATE SET \n"
    "             is_favorite=excluded.is_favorite, updated_at=datetime('now')";

constexpr const char* kDeleteRecipe = "DELETE FROM immutable_recipes WHERE id = ?1";

// ---- reading one recipe ------------------------------------------------------

// The override JSON texts of a merged recipe row; a list the user has not
// replaced is absent.
struct OverrideLists {
  // Present when the row's override_commands_json is not NULL. The text is kept as read and parsed
  // later.
  std::optional<std::string> commands;
  // Same as commands, for override_variables_json.
  std::optional<std::string> variables;
};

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
  // An override that parses replaces the base rows completely, even when it holds an empty list.
  if (override_json) {
    auto parsed = read_override(*override_json);
    if (parsed) return parsed;
    // With kBaseRows the parse error is dropped and control falls through to read_base below.
    if (unreadable == UnreadableOverride::kFail) {
      // For example: "Cannot read the override commands of recipe 'r1': " followed by the parser's
      // message. The return type is read_base's, so read_override must return the same Result
      // type.
      return std::unexpected("Cannot read the override " + std::string(what) + " of recipe '" + recipe_id +
                             "': " + parsed.error());
    }
  }
  return read_base();
}

// The base rows (commands or variables) of the recipe whose id is ?1.
template <class Row, class Columns, class ToItem>
auto base_rows_of(sqlite3* conn, const char* sql, const Columns& at, const std::string& recipe_id, ToItem&& to_item) {
  // One item per row, in the order the statement yields them. The column map `at` fills a
  // default-constructed Row, and recipe_id is bound as ?1. A failure reading any row fails the
  // whole list.
  return db::query_all(
      conn, sql,
      [&](const Statement& stmt) -> Result<decltype(to_item(Row{}, recipe_id))> {
        Row row;
        if (auto ok = db::read_row(stmt, at, row); !ok) return fail(std::move(ok));
        return to_item(row, recipe_id);
      },
      recipe_id);
}

// One merged recipe on a connection whose lock the caller holds.
Result<Recipe> get_recipe_internal(sqlite3* conn, const std::string& id,
                                   UnreadableOverride unreadable = UnreadableOverride::kFail) {
  // Filled inside the row callback below, then completed with its two lists.
  Recipe recipe;
  OverrideLists overrides;
  // An unknown id gives the access layer's "Query returned no rows" error, and no list is read.
  auto found = db::query_one(
      conn, db::kSelectRecipe,
      [&](const Statement& stmt) -> Result<void> {
        db::MergedRecipeRow row;
        if (auto ok = db::read_row(stmt, db::ReadFirst::kOverrideLists, row); !ok) return ok;
        recipe = db::to_recipe(row);
        // Kept as owned strings because `row` ends when this callback returns, while the lists are
        // read afterwards.
        overrides = {db::owned(row.override_commands_json), db::owned(row.override_variables_json)};
        return {};
      },
      id);
  if (!found) return fail(std::move(found));

  // Commands and variables are decided independently. A recipe can have overridden commands and
  // base variables, or the other way round.
  auto commands = list_of(id, "commands", overrides.commands, unreadable, db::read_override_commands, [&] {
    return base_rows_of<db::CommandRow>(conn, db::kSelectRecipeCommands, db::kRecipeCommandsColumns, id,
                                        [](const db::CommandRow& row, std::string_view recipe_id) {
                                          return db::to_command(row, recipe_id);
                                        });
  });
  // Any failure discards the partly built recipe; nothing is returned but the error.
  if (!commands) return fail(std::move(commands));
  recipe.commands = std::move(*commands);

  auto variables = list_of(id, "variables", overrides.variables, unreadable, db::read_override_variables, [&] {
    return base_rows_of<db::VariableRow>(conn, db::kSelectRecipeVariables, db::kRecipeVariablesColumns, id,
                                         [](const db::VariableRow& row, std::string_view recipe_id) {
                                           return db::to_variable(row, recipe_id);
                                         });
  });
  if (!variables) return fail(std::move(variables));
  recipe.variables = std::move(*variables);
  return recipe;
}

// ---- reading every recipe ----------------------------------------------------

// The reads of every recipe take an override list that cannot be read as an
// empty list; only the single-recipe read reports it.
template <class Item>
std::vector<Item> override_or_none(Result<std::vector<Item>> parsed) {
  // The parse error is dropped, so the recipe gets an empty list rather than failing the whole
  // read.
  if (!parsed) return {};
  return std::move(*parsed);
}

// What get_recipes keeps of the rows: every recipe whole.
struct RecipeListSink {
  // True because this sink keeps each recipe's variables; SearchSink sets it false.
  static constexpr bool kKeepsVariables = true;

  // Parallel to `overrides`: position i in both vectors is the same recipe, in the order recipe()
  // was called.
  std::vector<Recipe> recipes;
  std::vector<OverrideLists> overrides;

  void recipe(const db::MergedRecipeRow& row) {
    recipes.push_back(db::to_recipe(row));
    overrides.push_back({db::owned(row.override_commands_json), db::owned(row.override_variables_json)});
  }
  // `recipe` must be a position already filled by recipe(). Base commands are appended here even
  // for recipes with an override, and get_recipes replaces them afterwards.
  void command(std::size_t recipe, const db::CommandRow& row) {
    recipes[recipe].commands.push_back(db::to_command(row));
  }
  // Nothing to do here: the lists stay in `recipes` until get_recipes applies the overrides.
  void commands_read(const db::RecipeIndex&) {}
  void variable(std::size_t recipe, const db::VariableRow& row) {
    recipes[recipe].variables.push_back(db::to_variable(row));
  }
};

// What a scan keeps of the rows: only what a search reads, until the
// command rows are in; then each recipe goes to the visitor in turn and
// nothing is kept. The variable rows are only checked.
class SearchSink {
 public:
  static constexpr bool kKeepsVariables = false;

  explicit SearchSink(RecipeVisitor& visitor) : visitor_(visitor) {}

  // Only views from texts_.keep are stored, so a recipe lives no longer than texts_, which
  // commands_read resets.
  void recipe(const db::MergedRecipeRow& row) {
    recipes_.push_back(Kept{
        .title = texts_.keep(row.title),
        .technology = texts_.keep(row.technology),
        .description = texts_.keep(row.description),
        .override_commands_json = texts_.keep(row.override_commands_json),
    });
  }

  // Example: rows for recipes 0, 1, 0 arrive in that order. Recipe 0 then has first_command 0,
  // last_command 2 and commands_[0].next 2; recipe 1 has first_command and last_command both 1.
  void command(std::size_t recipe, const db::CommandRow& row) {
    // Each recipe's commands as a list threaded through one vector, in
    // the order the rows came.
    const auto at = static_cast<std::uint32_t>(commands_.size());
    commands_.push_back(Command{.text = texts_.keep(row.command_text), .next = kNone});
    Kept& kept = recipes_[recipe];
    // First command of this recipe: the list starts here.
    if (kept.last_command == kNone) {
      kept.first_command = at;
    } else {
      // Otherwise the previous tail is linked to the new entry.
      commands_[kept.last_command].next = at;
    }
    kept.last_command = at;
  }

  // Runs once, after every command row, and hands every kept recipe to the visitor in row order.
  // The command texts come from the override JSON when present, where an unreadable one counts as
  // empty, and otherwise from the linked base commands.
  void commands_read(const db::RecipeIndex& index) {
    // Reused across recipes to keep its capacity; it is cleared for each recipe.
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < recipes_.size(); ++i) {
      const Kept& kept = recipes_[i];
      texts.clear();
      // Declared in the loop so that the views pushed into `texts` stay valid until visit returns.
      std::vector<RecipeCommand> from_json;
      if (kept.override_commands_json) {
        from_json = override_or_none(db::read_override_commands(*kept.override_commands_json));
        for (const RecipeCommand& command : from_json) texts.push_back(command.command_text);
      } else {
        for (std::uint32_t c = kept.first_command; c != kNone; c = commands_[c].next) {
          texts.push_back(commands_[c].text);
        }
      }
      const RecipeSearchFields fields{
          .id = index.id(i),
          .title = kept.title,
          .technology = kept.technology,
          .description = kept.description,
          .command_texts = texts,
      };
      // Declining only stops the handing over. The reader still goes through the remaining rows,
      // as Storage::scan_recipes requires.
      if (!visitor_.visit(fields)) break;
    }
    // The rest of the read is checks only.
    recipes_ = {};
    commands_ = {};
    texts_ = {};
  }

  // Variable rows are not kept; the reader checks them.
  void variable(std::size_t, const db::VariableRow&) {}

 private:
  // All bits set, the largest uint32_t. It marks "no command", since positions start at 0.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  // first_command and last_command are positions in commands_, or kNone while the recipe has no
  // command rows.
  struct Kept {
    std::string_view title;
    std::optional<std::string_view> technology;
    std::optional<std::string_view> description;
    std::optional<std::string_view> override_commands_json;
    std::uint32_t first_command = kNone;
    std::uint32_t last_command = kNone;
  };
  // next is the position of the same recipe's following command, or kNone at the tail.
  struct Command {
    std::string_view text;
    std::uint32_t next;
  };

  // Must outlive the sink. It is called only from commands_read.
  RecipeVisitor& visitor_;
  std::vector<Kept> recipes_;
  std::vector<Command> commands_;
  db::TextArena texts_;
};

}  // namespace

// Reads every row into RecipeListSink, then swaps in each parsed override list. An unreadable
// override gives an empty list instead of an error, unlike get_recipe.
std::expected<std::vector<Recipe>, std::string> SqliteStorage::get_recipes() {
  return conn_.with_lock([](sqlite3* conn) -> Result<std::vector<Recipe>> {
    RecipeListSink list;
    if (auto read = db::read_every_recipe(conn, list); !read) return fail(std::move(read));
    std::vector<Recipe>& recipes = list.recipes;
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      const OverrideLists& overrides = list.overrides[i];
      if (overrides.commands) recipes[i].commands = override_or_none(db::read_override_commands(*overrides.commands));
      if (overrides.variables) {
        recipes[i].variables = override_or_none(db::read_override_variables(*overrides.variables));
      }
    }
    return std::move(recipes);
  });
}

// Hands each recipe over as it is assembled instead of building a vector of Recipe. The reader's
// result is returned, so a failure after the visitor declined still fails the scan.
std::expected<void, std::string> SqliteStorage::scan_recipes(RecipeVisitor& visitor) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<void> {
    SearchSink sink(visitor);
    return db::read_every_recipe(conn, sink);
  });
}

// Uses UnreadableOverride::kFail, so an unreadable override list fails this read.
std::expected<Recipe, std::string> SqliteStorage::get_recipe(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) { return get_recipe_internal(conn, id); });
}

std::expected<Recipe, std::string> SqliteStorage::create_recipe(CreateRecipePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Recipe> {
    std::string recipe_id;
    auto written = db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      // Assigned inside the transaction but declared outside it, so the read-back after commit
      // knows the id.
      recipe_id = db::new_id();
      if (auto ok = db::execute(conn, kInsertRecipe, recipe_id, payload.plugin_id, payload.collection_id,
                                payload.title, payload.technology, payload.description, payload.syntax,
                                payload.expected_output, payload.security_notes);
          !ok) {
        return ok;
      }
      for (const auto& command : payload.commands) {
        // Missing shell becomes "default" and missing order_index becomes 0, so several commands
        // without one all share index 0. update_recipe uses their position instead.
        if (auto ok = db::execute(conn, kInsertRecipeCommand, db::new_id(), recipe_id, command.command_text,
                                  command.shell.value_or("default"), command.working_directory,
                                  command.order_index.value_or(0));
            !ok) {
          return ok;
        }
      }
      for (const auto& variable : payload.variables) {
        std::optional<std::string> options;
        // Absent options stay NULL; present ones are stored as the text from db::options_text.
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
    // The read-back runs after commit under the same lock. If it fails, the rows stay written and
    // only the error is returned.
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
    // Used only when the recipe has no override row yet; an existing row keeps its id.
    const std::string override_id = db::new_id();

    std::vector<RecipeCommand> commands;
    // A missing order_index becomes the command's position, so three commands without one get 0, 1
    // and 2.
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

    // A single statement with no transaction. The base rows are never touched, and both lists are
    // always written into the override.
    if (auto ok = db::execute(conn, kUpsertOverride, override_id, id, payload.title, payload.technology,
                              payload.description, payload.syntax, payload.expected_output, payload.security_notes,
                              db::write_override_commands(commands), db::write_override_variables(variables));
        !ok) {
      return fail(std::move(ok));
    }
    // Read back with kFail, so the just-written lists must parse.
    return get_recipe_internal(conn, id);
  });
}

std::expected<void, std::string> SqliteStorage::delete_recipe(std::string id) {
  // Deletes only the immutable_recipes row by id; an id with no row still succeeds.
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kDeleteRecipe, id); });
}

std::expected<void, std::string> SqliteStorage::toggle_recipe_favorite(std::string id, bool is_favorite) {
  // No existence check: the upsert creates an override row for whatever id is given.
  return conn_.with_lock([&](sqlite3* conn) {
    const std::string override_id = db::new_id();
    return db::execute(conn, kToggleFavorite, override_id, id, is_favorite);
  });
}

}  // namespace tarnwick
