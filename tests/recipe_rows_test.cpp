#include "db/recipe_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

using namespace std::string_literals;

// A base row belongs to the first recipe with its id, and to none when that
// recipe's list comes from its override JSON. Rows may name a recipe of
// another chunk (a collation of a foreign schema matched them), ids may
// repeat in a damaged store, and ids may share their first eight bytes.
TEST(RecipeIndex, ARowBelongsToTheFirstRecipeWithItsId) {
  struct Recipe {
    std::string id;
    bool commands_from_override;
    bool variables_from_override;
  };
  const std::vector<Recipe> recipes = {
      {"b", false, false},          // 0
      {"a", false, true},           // 1
      {"b", false, false},          // 2: again, behind 0
      {"c", true, false},           // 3
      {"c", false, false},          // 4: again, behind 3 whose commands are replaced
      {"abcdefgh2", false, false},  // 5
      {"abcdefgh1", false, false},  // 6
      {"abcdefgh", false, false},   // 7
      {"ab\0"s, false, false},      // 8
      {"ab", false, false},         // 9
  };
  RecipeIndex index;
  for (const Recipe& r : recipes) index.add(r.id, r.commands_from_override, r.variables_from_override);
  index.finish();
  ASSERT_EQ(index.size(), recipes.size());
  EXPECT_EQ(index.id(8), "ab\0"s);
  EXPECT_EQ(index.base_rows_of(RecipeList::kCommands), (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(index.base_rows_of(RecipeList::kVariables), (std::vector<std::uint32_t>{0, 2, 3, 4, 5, 6, 7, 8, 9}));

  struct Case {
    std::string row;  // the row's recipe_id
    std::optional<std::size_t> recipe;
  };
  struct Chunk {
    std::vector<std::uint32_t> recipes;
    RecipeList list;
    std::vector<Case> rows;  // in the order they come
  };
  const std::vector<Chunk> chunks = {
      {{2, 4, 5, 6, 7, 8, 9},
       RecipeList::kCommands,
       {{"ab", 9}, {"ab\0"s, 8}, {"abcdefgh", 7}, {"abcdefgh1", 6}, {"abcdefgh2", 5}, {"b", 0}, {"c", std::nullopt},
        {"abcdefgh2", 5}, {"ab", 9}, {"a", 1}, {"zz", std::nullopt}, {"", std::nullopt}, {"abcdefgh0", std::nullopt}}},
      {{0, 2, 3, 4}, RecipeList::kVariables, {{"b", 0}, {"c", 3}, {"a", std::nullopt}, {"abcdefgh", 7}}},
  };
  for (const Chunk& chunk : chunks) {
    index.start_chunk(chunk.recipes, chunk.list);
    for (const Case& c : chunk.rows) EXPECT_EQ(index.recipe_of(c.row), c.recipe) << "row of '" << c.row << "'";
  }
}

}  // namespace
}  // namespace tarnwick::db
