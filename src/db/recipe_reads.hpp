#pragma once

// The statements that read recipes, each with the positions of its columns,
// and the size of the id lists the list statements are run with. The
// benchmark runs the list statements to measure the floor of a search.
//
// A statement's text, odd spacing and line breaks included, reaches clients
// inside "{message} in {statement} at offset {n}" when the engine rejects it
// (a foreign or damaged database): never reformat one.

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::db {

// ---- the merged recipe: base row with the user's override row --------------

// Every recipe, in the order the tools list them.
inline constexpr const char* kSelectRecipes =
    "SELECT \n"
    "                i.id, i.plugin_id, i.collection_id, \n"
    "                COALESCE(u.title, i.title) as title, \n"
    "                COALESCE(u.technology, i.technology) as technology, \n"
    "                COALESCE(u.description, i.description) as description, \n"
    "                COALESCE(u.syntax, i.syntax) as syntax, \n"
    "                COALESCE(u.expected_output, i.expected_output) as expected_output, \n"
    "                COALESCE(u.security_notes, i.security_notes) as security_notes, \n"
    "                COALESCE(u.is_favorite, i.is_favorite) as is_favorite, \n"
    "                COALESCE(u.sort_order, i.sort_order) as sort_order, \n"
    "                i.created_at, \n"
    "                COALESCE(u.updated_at, i.updated_at) as updated_at,\n"
    "                u.override_commands_json,\n"
    "                u.override_variables_json\n"
    "            FROM immutable_recipes i\n"
    "            LEFT JOIN user_recipe_overrides u ON u.immutable_recipe_id = i.id\n"
    "            ORDER BY COALESCE(u.sort_order, i.sort_order) ASC, COALESCE(u.title, i.title) ASC";

// The recipe whose id is ?1: the same columns, in a text of its own.
inline constexpr const char* kSelectRecipe =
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

// The columns of kSelectRecipes and kSelectRecipe.
struct RecipeColumns {
  int id, plugin_id, collection_id, title, technology, description, syntax, expected_output, security_notes,
      is_favorite, sort_order, created_at, updated_at, override_commands_json, override_variables_json;
};
inline constexpr RecipeColumns kRecipeColumns{.id = 0,
                                              .plugin_id = 1,
                                              .collection_id = 2,
                                              .title = 3,
                                              .technology = 4,
                                              .description = 5,
                                              .syntax = 6,
                                              .expected_output = 7,
                                              .security_notes = 8,
                                              .is_favorite = 9,
                                              .sort_order = 10,
                                              .created_at = 11,
                                              .updated_at = 12,
                                              .override_commands_json = 13,
                                              .override_variables_json = 14};

// ---- base commands and variables ---------------------------------------------

// Where a command's or variable's fields sit in a statement's columns. A
// statement for one recipe leaves recipe_id out: its caller knows it.
struct CommandColumns {
  int id;
  std::optional<int> recipe_id;
  int command_text, shell, working_directory, order_index;
};
struct VariableColumns {
  int id;
  std::optional<int> recipe_id;
  int name, label, var_type, default_value, options, required, sort_order;
};

// The base rows of the recipes whose ids fill the list between head and tail.
inline constexpr const char* kSelectCommandsHead =
    "SELECT id, recipe_id, command_text, shell, working_directory, order_index FROM immutable_recipe_commands "
    "WHERE recipe_id IN (";
inline constexpr const char* kSelectCommandsTail = ") ORDER BY order_index ASC";
inline constexpr CommandColumns kCommandsColumns{.id = 0,
                                                 .recipe_id = 1,
                                                 .command_text = 2,
                                                 .shell = 3,
                                                 .working_directory = 4,
                                                 .order_index = 5};

inline constexpr const char* kSelectVariablesHead =
    "SELECT id, recipe_id, name, label, var_type, default_value, options, required, sort_order FROM "
    "immutable_recipe_variables WHERE recipe_id IN (";
inline constexpr const char* kSelectVariablesTail = ") ORDER BY sort_order ASC";
inline constexpr VariableColumns kVariablesColumns{.id = 0,
                                                   .recipe_id = 1,
                                                   .name = 2,
                                                   .label = 3,
                                                   .var_type = 4,
                                                   .default_value = 5,
                                                   .options = 6,
                                                   .required = 7,
                                                   .sort_order = 8};

// The base rows of the recipe whose id is ?1.
inline constexpr const char* kSelectRecipeCommands =
    "SELECT id, command_text, shell, working_directory, order_index FROM immutable_recipe_commands WHERE "
    "recipe_id = ?1 ORDER BY order_index ASC";
inline constexpr CommandColumns kRecipeCommandsColumns{.id = 0,
                                                       .recipe_id = std::nullopt,
                                                       .command_text = 1,
                                                       .shell = 2,
                                                       .working_directory = 3,
                                                       .order_index = 4};

inline constexpr const char* kSelectRecipeVariables =
    "SELECT id, name, label, var_type, default_value, options, required, sort_order FROM "
    "immutable_recipe_variables WHERE recipe_id = ?1 ORDER BY sort_order ASC";
inline constexpr VariableColumns kRecipeVariablesColumns{.id = 0,
                                                         .recipe_id = std::nullopt,
                                                         .name = 1,
                                                         .label = 2,
                                                         .var_type = 3,
                                                         .default_value = 4,
                                                         .options = 5,
                                                         .required = 6,
                                                         .sort_order = 7};

// The engine's code generator looks each numbered parameter up in a list
// that grows with the statement, so one statement over n parameters costs
// O(n^2): 100 000 recipes took half a minute. Chunks of this size keep the
// lookup cheap; each recipe's rows still come from one statement, so every
// recipe's list keeps its order.
inline constexpr std::size_t kIdsPerStatement = 500;

// "?1,?2,...,?n"
inline std::string parameter_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

}  // namespace tarnwick::db
