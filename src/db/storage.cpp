/*
 * Default scan_recipes: builds the full list with get_recipes, then hands recipes to the visitor
 * until it declines.
 */
#include "db/storage.hpp"

namespace tarnwick {

std::expected<void, std::string> Storage::scan_recipes(RecipeVisitor& visitor) {
  auto recipes = get_recipes();
  if (!recipes) return std::unexpected(std::move(recipes.error()));
  std::vector<std::string_view> texts;
  for (const Recipe& recipe : *recipes) {
    if (!visitor.visit(search_fields_of(recipe, texts))) break;
  }
  return {};
}

}  // namespace tarnwick
