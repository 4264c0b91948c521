#pragma once

// The statements that read every recipe, and the size of the id lists they
// are run with. The benchmark runs the same ones to measure the floor of a
// search.

#include <cstddef>
#include <string>

namespace tarnwick::db {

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

inline constexpr const char* kSelectCommandsHead =
    "SELECT id, recipe_id, command_text, shell, working_directory, order_index FROM immutable_recipe_commands "
    "WHERE recipe_id IN (";
inline constexpr const char* kSelectCommandsTail = ") ORDER BY order_index ASC";
inline constexpr const char* kSelectVariablesHead =
    "SELECT id, recipe_id, name, label, var_type, default_value, options, required, sort_order FROM "
    "immutable_recipe_variables WHERE recipe_id IN (";
inline constexpr const char* kSelectVariablesTail = ") ORDER BY sort_order ASC";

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
