#pragma once

// The one reader of recipe rows, for every read of recipes: the checks on
// each column of the merged, command and variable rows, in the order in
// which their failures are reported, and the join of base rows to the
// recipes of the merged statement. Rows are read as views into the engine's
// row, so that a caller copies only what it keeps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/recipe_reads.hpp"
#include "db/sqlite_access.hpp"
#include "models/models.hpp"

namespace tarnwick::db {

// ---- rows --------------------------------------------------------------------
// Each view holds until the statement steps again.

// A row of kSelectRecipes or kSelectRecipe.
struct MergedRecipeRow {
  std::string_view id;
  std::optional<std::string_view> plugin_id;
  std::optional<std::string_view> collection_id;
  std::string_view title;
  std::optional<std::string_view> technology;
  std::optional<std::string_view> description;
  std::optional<std::string_view> syntax;
  std::optional<std::string_view> expected_output;
  std::optional<std::string_view> security_notes;
  bool is_favorite = false;
  std::int32_t sort_order = 0;
  std::string_view created_at;
  std::string_view updated_at;
  // Absent where the user has not replaced the list.
  std::optional<std::string_view> override_commands_json;
  std::optional<std::string_view> override_variables_json;
};

// Which columns of a merged row are read first. The list and the
// single-recipe read differ here, and of a row with several unreadable
// columns each reports the fault it meets first.
enum class ReadFirst { kId, kOverrideLists };

// A base command row; recipe_id is absent when the columns have none.
struct CommandRow {
  std::string_view id;
  std::optional<std::string_view> recipe_id;
  std::string_view command_text;
  std::string_view shell;
  std::optional<std::string_view> working_directory;
  std::int32_t order_index = 0;
};

// A base variable row; recipe_id is absent when the columns have none.
struct VariableRow {
  std::string_view id;
  std::optional<std::string_view> recipe_id;
  std::string_view name;
  std::optional<std::string_view> label;
  std::string_view var_type;
  std::optional<std::string_view> default_value;
  std::optional<std::string_view> options;
  bool required = false;
  std::int32_t sort_order = 0;
};

// Every column checked, in the order of the read; the first failure is the
// result.
[[nodiscard]] Result<void> read_row(const Statement& stmt, ReadFirst first, MergedRecipeRow& row);
[[nodiscard]] Result<void> read_row(const Statement& stmt, const CommandColumns& at, CommandRow& row);
[[nodiscard]] Result<void> read_row(const Statement& stmt, const VariableColumns& at, VariableRow& row);

// An owning copy of a view.
[[nodiscard]] std::optional<std::string> owned(std::optional<std::string_view> text);

// Records owning copies of a row's values. A row without a recipe_id
// column takes `recipe_id`.
[[nodiscard]] Recipe to_recipe(const MergedRecipeRow& row);
[[nodiscard]] RecipeCommand to_command(const CommandRow& row, std::string_view recipe_id = {});
[[nodiscard]] RecipeVariable to_variable(const VariableRow& row, std::string_view recipe_id = {});

// ---- the join ----------------------------------------------------------------

// A recipe's two lists.
enum class RecipeList { kCommands, kVariables };

// The recipes of the merged statement, in its order, as the base-row
// statements need them: the ids to bind, which lists come from override
// JSON, and the recipe each base row belongs to. That is the first recipe
// in the order whose id is the row's recipe_id, and none when that recipe's
// list comes from its override JSON (or no recipe has the id).
//
// Each base-row statement covers the recipes of one chunk of a list's ids
// and gives its rows by order_index, those with equal order_index in the
// order of their recipe_id, since the engine walks the id list in that
// order. So the join looks first at the recipe after the last one found,
// and only when that fails does it search the chunk, then all recipes.
class RecipeIndex {
 public:
  // REQUIRES: before finish().
  void add(std::string_view id, bool commands_from_override, bool variables_from_override);
  // Makes the index ready for lookups, once every recipe is added.
  void finish();

  [[nodiscard]] std::size_t size() const { return id_ends_.size(); }
  [[nodiscard]] std::string_view id(std::size_t recipe) const;
  [[nodiscard]] bool from_override(std::size_t recipe, RecipeList list) const;
  // The recipes whose `list` comes from base rows, in order.
  [[nodiscard]] std::vector<std::uint32_t> base_rows_of(RecipeList list) const;

  // The recipes that the next statement of `list` covers.
  void start_chunk(std::span<const std::uint32_t> recipes, RecipeList list);
  // The recipe a row of that statement belongs to.
  [[nodiscard]] std::optional<std::size_t> recipe_of(std::string_view recipe_id);

 private:
  // A recipe in id order: its id's first eight bytes as a big-endian
  // number, which orders most ids without reading them, and its position.
  struct Key {
    std::uint64_t head;
    std::uint32_t recipe;
  };
  [[nodiscard]] static std::uint64_t head_of(std::string_view id);
  // Id order, then position.
  [[nodiscard]] bool before(const Key& a, const Key& b) const;
  [[nodiscard]] bool before(const Key& a, std::uint64_t head, std::string_view id) const;
  [[nodiscard]] bool same(const Key& a, std::uint64_t head, std::string_view id) const {
    return a.head == head && this->id(a.recipe) == id;
  }
  void sort_by_id(std::vector<Key>& keys) const;
  // The first of `keys` (in id order) with this id.
  [[nodiscard]] std::vector<Key>::const_iterator find(const std::vector<Key>& keys, std::uint64_t head,
                                                      std::string_view id) const;
  [[nodiscard]] std::optional<std::uint32_t> find_in_chunk(std::uint64_t head, std::string_view recipe_id);

  std::string id_bytes_;
  std::vector<std::size_t> id_ends_;
  // Per recipe: bit 0, commands from override JSON; bit 1, variables.
  std::vector<std::uint8_t> overrides_;
  // Every recipe by id, and per recipe the first with its id.
  std::vector<Key> by_id_;
  std::vector<std::uint32_t> first_with_id_;
  // The current chunk by id, where the last row was found, and its list.
  std::vector<Key> chunk_;
  std::size_t cursor_ = 0;
  RecipeList list_ = RecipeList::kCommands;
};

// Texts copied out of rows that must outlive them, in blocks that never
// move, so that a view stays valid until the arena goes.
class TextArena {
 public:
  [[nodiscard]] std::string_view keep(std::string_view text);
  [[nodiscard]] std::optional<std::string_view> keep(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return keep(*text);
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// ---- reading every recipe ----------------------------------------------------

// Runs an IN-list statement over `recipes` in chunks that stay within the
// engine's limit on parameters (and kIdsPerStatement), handing each row to
// `on_row`; each chunk is made the index's current chunk of `join`, when
// given.
template <class OnRow>
Result<void> for_each_row_of(sqlite3* conn, const char* head, const char* tail, RecipeIndex& index,
                             const std::vector<std::uint32_t>& recipes, std::optional<RecipeList> join,
                             OnRow&& on_row) {
  const int limit = sqlite3_limit(conn, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t chunk = std::min(static_cast<std::size_t>(std::max(limit, 1)), kIdsPerStatement);
  for (std::size_t start = 0; start < recipes.size(); start += chunk) {
    const std::size_t count = std::min(chunk, recipes.size() - start);
    auto stmt = Statement::prepare(conn, std::string(head) + parameter_list(count) + tail);
    if (!stmt) return fail(std::move(stmt));
    // The index keeps its ids until it goes, after the statement.
    for (std::size_t i = 0; i < count; ++i) stmt->bind_unowned(static_cast<int>(i + 1), index.id(recipes[start + i]));
    if (join) index.start_chunk(std::span(recipes).subspan(start, count), *join);
    if (auto read = for_each_row(*stmt, on_row); !read) return read;
  }
  return {};
}

// Reads every recipe with kSelectRecipes and its base rows with the
// IN-list statements, in that order, and hands each row, once all its
// columns have passed their checks, to `sink`:
//   sink.recipe(const MergedRecipeRow&)        each merged row, in order;
//   sink.command(std::size_t recipe, const CommandRow&)
//                                              each base command row that
//                                              belongs to a recipe;
//   sink.commands_read(const RecipeIndex&)     once the command rows are
//                                              read (not when there are no
//                                              recipes);
//   sink.variable(std::size_t recipe, const VariableRow&)   likewise, when
//                                              Sink::kKeepsVariables; else
//                                              the variable rows are only
//                                              checked.
// Recipes are numbered from 0 in the merged statement's order. The first
// failure, of a statement or of a column, is the result.
template <class Sink>
Result<void> read_every_recipe(sqlite3* conn, Sink& sink) {
  RecipeIndex index;
  {
    auto stmt = Statement::prepare(conn, kSelectRecipes);
    if (!stmt) return fail(std::move(stmt));
    auto read = for_each_row(*stmt, [&](const Statement& stmt) -> Result<void> {
      MergedRecipeRow row;
      if (auto ok = read_row(stmt, ReadFirst::kId, row); !ok) return ok;
      index.add(row.id, row.override_commands_json.has_value(), row.override_variables_json.has_value());
      sink.recipe(row);
      return {};
    });
    if (!read) return read;
  }
  if (index.size() == 0) return {};
  index.finish();

  auto commands_read = for_each_row_of(conn, kSelectCommandsHead, kSelectCommandsTail, index,
                                       index.base_rows_of(RecipeList::kCommands), RecipeList::kCommands,
                                       [&](const Statement& stmt) -> Result<void> {
                                         CommandRow row;
                                         if (auto ok = read_row(stmt, kCommandsColumns, row); !ok) return ok;
                                         if (auto recipe = index.recipe_of(*row.recipe_id)) sink.command(*recipe, row);
                                         return {};
                                       });
  if (!commands_read) return commands_read;
  sink.commands_read(std::as_const(index));

  return for_each_row_of(conn, kSelectVariablesHead, kSelectVariablesTail, index,
                         index.base_rows_of(RecipeList::kVariables),
                         Sink::kKeepsVariables ? std::optional(RecipeList::kVariables) : std::nullopt,
                         [&](const Statement& stmt) -> Result<void> {
                           VariableRow row;
                           if (auto ok = read_row(stmt, kVariablesColumns, row); !ok) return ok;
                           if constexpr (Sink::kKeepsVariables) {
                             if (auto recipe = index.recipe_of(*row.recipe_id)) sink.variable(*recipe, row);
                           }
                           return {};
                         });
}

}  // namespace tarnwick::db
