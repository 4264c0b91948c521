/*
 * Builds and stores recipes on the agent's behalf and answers the recipe tools. save_agent_recipe
 * is the path to a stored recipe for both create_recipe and save_execution_as_recipe: it collects
 * the optional text fields and variables from the arguments, resolves a collection, validates, and
 * then writes, and created_recipe_result shapes the reply. Searching streams stored recipes
 * through a RecipeSearch visitor. Running a recipe feeds its commands to the runner one at a time,
 * in stored order.
 */
#include "commands/ai_tools/recipe_tools.hpp"

#include <utility>

#include "commands/ai_tools/args.hpp"
#include "commands/ai_tools/summaries.hpp"
#include "text/unicode.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kDefaultCollectionName = "AI Recipes";

}  // namespace

// A given id is returned as is, without checking that it exists. Otherwise the first collection
// whose name equals "AI Recipes" exactly is used, and one is created when there is none. If
// listing or creating fails, the recipe carries no collection id.
std::optional<std::string> resolve_collection_id(Storage& storage, std::optional<std::string> given) {
  if (given) return given;
  auto collections = storage.get_collections();
  if (!collections) return std::nullopt;
  for (const Collection& collection : *collections) {
    if (collection.name == kDefaultCollectionName) return collection.id;
  }
  CreateCollectionPayload payload;
  payload.name = std::string(kDefaultCollectionName);
  payload.icon = "Zap";
  payload.color = "#6366f1";
  auto created = storage.create_collection(std::move(payload));
  if (!created) return std::nullopt;
  return std::move(created->id);
}

// The collection is resolved before validation, so a call whose payload validate later rejects may
// still have created the default collection.
std::expected<Recipe, std::string> save_agent_recipe(const json::Json& args, Storage& storage, const std::string& title,
                                                     std::vector<CreateRecipeCommandPayload> commands) {
  CreateRecipePayload payload;
  payload.collection_id = resolve_collection_id(storage, opt_str(args, "collection_id"));
  // required_str has already ruled out a blank title, so the trimmed title is never empty. The
  // trim happens here because required_str returns the text untrimmed.
  payload.title = std::string(text::trim(title));
  payload.technology = opt_str(args, "technology");
  payload.description = opt_str(args, "description");
  payload.syntax = opt_str(args, "syntax");
  payload.expected_output = opt_str(args, "expected_output");
  payload.security_notes = opt_str(args, "security_notes");
  payload.commands = std::move(commands);
  payload.variables = parse_variables(args);
  if (auto valid = payload.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return storage.create_recipe(std::move(payload));
}

json::Json created_recipe_result(const Recipe& recipe) {
  json::Json result = json::Json::object();
  result["created"] = true;
  result["id"] = recipe.id;
  result["title"] = recipe.title;
  return result;
}

namespace tools {

json::Json handle_search_recipes(const json::Json& args, Storage& storage, CommandRunner&) {
  // The query is taken as given, blanks included: a single space is a filter
  // that every recipe passes.
  const json::Json* query = json::member(args, "query");
  // An absent or non-string query becomes the empty string. It is folded to lower case once, here,
  // so RecipeSearch receives it already folded.
  const std::string folded =
      query != nullptr && query->is_string() ? text::to_lower(query->get_ref<const std::string&>()) : std::string();
  // The store hands the recipes over one by one and keeps none, so a search
  // holds no more than the matches it keeps.
  struct Visitor final : RecipeVisitor {
    explicit Visitor(std::string_view folded) : search(folded) {}
    bool visit(const RecipeSearchFields& recipe) override { return search.offer(recipe); }
    RecipeSearch search;
  } visitor(folded);
  if (auto scanned = storage.scan_recipes(visitor); !scanned) return tool_error(std::move(scanned.error()));
  json::Json entries = json::Json::array();
  for (json::Json& summary : visitor.search.take_summaries()) entries.push_back(std::move(summary));
  return counted_list("recipes", std::move(entries));
}

json::Json handle_create_recipe(const json::Json& args, Storage& storage, CommandRunner&) {
  auto title = required_str(args, "title");
  if (!title) return tool_error(std::move(title.error()));
  // A commands value that is absent or not an array, and an array whose every element lacks a
  // non-blank command_text, both end up empty and get the same error. For example,
  // [{"command_text": "  "}] is refused.
  std::vector<CreateRecipeCommandPayload> commands = parse_commands(args).value_or(std::vector<CreateRecipeCommandPayload>{});
  if (commands.empty()) return tool_error("at least one command is required");

  auto recipe = save_agent_recipe(args, storage, *title, std::move(commands));
  if (!recipe) return tool_error(std::move(recipe.error()));
  return created_recipe_result(*recipe);
}

json::Json handle_run_recipe(const json::Json& args, Storage& storage, CommandRunner& runner) {
  // required_id accepts any non-empty string, so a blank id such as " " goes on to the store
  // instead of being answered "recipe_id is required".
  auto id = required_id(args, "recipe_id");
  if (!id) return tool_error(std::move(id.error()));
  auto recipe = storage.get_recipe(std::move(*id));
  if (!recipe) return tool_error(std::move(recipe.error()));

  json::Json results = json::Json::array();
  for (const RecipeCommand& command : recipe->commands) {
    json::Json entry = json::Json::object();
    entry["command"] = command.command_text;
    auto output = runner.run(command.command_text, command.working_directory);
    if (!output) {
      // Refused or not started: the commands after it are not run.
      entry["error"] = std::move(output.error());
      results.push_back(std::move(entry));
      break;
    }
    entry["exit_code"] = output->exit_code;
    entry["stdout"] = std::move(output->stdout_text);
    entry["stderr"] = std::move(output->stderr_text);
    results.push_back(std::move(entry));
  }
  json::Json result = json::Json::object();
  result["recipe"] = std::move(recipe->title);
  result["results"] = std::move(results);
  return result;
}

}  // namespace tools
}  // namespace tarnwick
