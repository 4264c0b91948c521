// The JSON text of a recipe's override lists (the columns
// override_commands_json and override_variables_json), which the desktop
// application reads and writes too: an array whose elements are objects with
// the record's fields as keys, or arrays giving the fields' values in
// declared order. The writer gives compact objects, every key present.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite_access.hpp"
#include "models/models.hpp"

namespace tarnwick::db {

// Any broken rule fails the whole list with a message naming the fault.
[[nodiscard]] Result<std::vector<RecipeCommand>> read_override_commands(std::string_view text);
[[nodiscard]] Result<std::vector<RecipeVariable>> read_override_variables(std::string_view text);

[[nodiscard]] std::string write_override_commands(const std::vector<RecipeCommand>& commands);
[[nodiscard]] std::string write_override_variables(const std::vector<RecipeVariable>& variables);

// The compact JSON text of an array of strings, the stored form of a
// variable's allowed values.
[[nodiscard]] std::string options_text(const std::vector<std::string>& options);

}  // namespace tarnwick::db
