// Tools over saved recipes, and the choice of the collection a recipe that
// the agent saves is filed under.
#pragma once

#include <optional>
#include <string>

#include "commands/ai_tools/tool_handler.hpp"

namespace tarnwick {

// The collection for a new recipe: `given` unchanged when there is one (it is
// not looked up), else the first collection named exactly "AI Recipes",
// created when there is none. Never fails: a store error gives none, and the
// recipe is then saved without a collection.
[[nodiscard]] std::optional<std::string> resolve_collection_id(Storage& storage, std::optional<std::string> given);

namespace tools {

json::Json search_recipes(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json create_recipe(const json::Json& args, Storage& storage, CommandRunner& runner);
json::Json run_recipe(const json::Json& args, Storage& storage, CommandRunner& runner);

}  // namespace tools
}  // namespace tarnwick
