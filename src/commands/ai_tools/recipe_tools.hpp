// Tools over saved recipes, and the choice of the collection a recipe that
// the agent saves is filed under.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick {

// The collection for a new recipe: `given` unchanged when there is one (it is
// not looked up), else the first collection named exactly "AI Recipes",
// created when there is none. Never fails: a store error gives none, and the
// recipe is then saved without a collection.
[[nodiscard]] std::optional<std::string> resolve_collection_id(Storage& storage, std::optional<std::string> given);

// Saves a recipe the agent asked for: resolves its collection (before
// validation, so a refused payload can leave a new default collection behind,
// which is harmless and reused next time), fills the optional fields and the
// variables from `args`, validates and stores it. The refusal or the store
// failure is the error.
[[nodiscard]] std::expected<Recipe, std::string> save_agent_recipe(const json::Json& args, Storage& storage,
                                                                   const std::string& title,
                                                                   std::vector<CreateRecipeCommandPayload> commands);

// The fields every recipe-saving tool answers with: created, id, title.
[[nodiscard]] json::Json created_recipe_result(const Recipe& recipe);

namespace tools {

json::Json handle_search_recipes(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_create_recipe(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json handle_run_recipe(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tools
}  // namespace tarnwick
