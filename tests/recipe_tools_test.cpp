/*
 * Tests the recipe tools that run_tool dispatches by name, each against a FakeStorage that records
 * every call and can fail chosen operations by name, and a FakeRunner that answers scripted
 * command texts. resolve_collection_id looks up or creates the default collection that
 * create_recipe uses when no collection id is given. Store and runner failures come back as an
 * {"error": ...} result, not as an exception.
 */
#include "commands/ai_tools/recipe_tools.hpp"

#include <gtest/gtest.h>

#include "commands/ai_tools/dispatch.hpp"
#include "fakes.hpp"

namespace tarnwick {
namespace {

using json::Json;
using testing::FakeRunner;
using testing::FakeStorage;

// Only the id and name are set, the two fields that default-collection lookup reads.
Collection collection(std::string id, std::string name) {
  Collection c;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

// Each pair becomes one command, in the given order, with its text and optional working directory.
Recipe recipe(std::string id, std::string title, std::vector<std::pair<std::string, std::optional<std::string>>> cmds) {
  Recipe r;
  r.id = std::move(id);
  r.title = std::move(title);
  for (auto& [text, cwd] : cmds) {
    RecipeCommand c;
    c.command_text = text;
    c.working_directory = cwd;
    r.commands.push_back(std::move(c));
  }
  return r;
}

TEST(ResolveCollectionId, GivenIdIsReturnedWithoutLookingItUp) {
  FakeStorage storage;
  // A given id skips the lookup entirely, so even an id that matches no collection comes back as
  // it is.
  EXPECT_EQ(resolve_collection_id(storage, "no-such-id"), "no-such-id");
  EXPECT_TRUE(storage.calls.empty());
}

TEST(ResolveCollectionId, FindsTheFirstExactlyNamedDefault) {
  FakeStorage storage;
  // The match is exact: c1 differs in case and c2 has a trailing space, so c3 is found, and c4, a
  // later duplicate, is never reached.
  storage.collections = {collection("c1", "ai recipes"), collection("c2", "AI Recipes "), collection("c3", "AI Recipes"),
                         collection("c4", "AI Recipes")};
  EXPECT_EQ(resolve_collection_id(storage, std::nullopt), "c3");
  EXPECT_EQ(storage.calls, std::vector<std::string>{"get_collections"});
}

TEST(ResolveCollectionId, CreatesTheDefaultOnceAndReusesIt) {
  FakeStorage storage;
  storage.collections = {collection("c1", "Work")};
  // No collection is named exactly "AI Recipes", so one is created with the fixed name, icon and
  // colour shown below.
  EXPECT_EQ(resolve_collection_id(storage, std::nullopt), "collection-2");
  ASSERT_EQ(storage.created_collections.size(), 1u);
  const CreateCollectionPayload& created = storage.created_collections[0];
  EXPECT_EQ(created, (CreateCollectionPayload{"AI Recipes", std::nullopt, "Zap", "#6366f1", std::nullopt}));
  // The second call finds the collection the first one created by its name, so no second one is
  // made.
  EXPECT_EQ(resolve_collection_id(storage, std::nullopt), "collection-2");
  EXPECT_EQ(storage.created_collections.size(), 1u);
}

TEST(ResolveCollectionId, StoreErrorsGiveNone) {
  for (const char* op : {"get_collections", "create_collection"}) {
    FakeStorage storage;
    storage.failing = {op};
    // A failure in either the lookup or the creation yields no id rather than an error.
    EXPECT_EQ(resolve_collection_id(storage, std::nullopt), std::nullopt) << op;
  }
}

TEST(SearchRecipesTool, QueryThatIsNotAStringListsEverything) {
  // An empty string or a value that is not a string filters nothing, just like a missing query.
  for (const char* args : {R"({})", R"({"query":""})", R"({"query":5})", R"({"query":null})"}) {
    FakeStorage storage;
    storage.recipes = {recipe("r1", "One", {}), recipe("r2", "Two", {{"ls", std::nullopt}})};
    FakeRunner runner;
    EXPECT_EQ(run_tool("search_recipes", Json::parse(args), storage, runner).dump(),
              R"({"count":2,"recipes":[{"id":"r1","title":"One","technology":null,"description":null,"commands":[]},)"
              R"({"id":"r2","title":"Two","technology":null,"description":null,"commands":["ls"]}]})")
        << args;
  }
}

TEST(SearchRecipesTool, StoreErrorBecomesTheResult) {
  FakeStorage storage;
  storage.failing = {"get_recipes"};
  FakeRunner runner;
  // The storage error text itself becomes the tool's result.
  EXPECT_EQ(run_tool("search_recipes", Json::object(), storage, runner),
            Json::object({{"error", "get_recipes failed"}}));
}

TEST(CreateRecipeTool, BuildsThePayloadFromTheArguments) {
  FakeStorage storage;
  FakeRunner runner;
  const Json args = Json::parse(R"({
    "title": "  List files  ", "technology": " shell ", "description": "   ", "syntax": 5,
    "expected_output": "a list", "security_notes": " none ",
    "commands": [{"command_text": " ls -la ", "working_directory": "/tmp"}],
    "variables": [{"name": " dir "}]})");
  EXPECT_EQ(run_tool("create_recipe", args, storage, runner).dump(),
            R"({"created":true,"id":"recipe-1","title":"List files"})");
  ASSERT_EQ(storage.created_recipes.size(), 1u);
  const CreateRecipePayload& p = storage.created_recipes[0];
  EXPECT_EQ(p.plugin_id, std::nullopt);
  EXPECT_EQ(p.collection_id, "collection-1");
  EXPECT_EQ(p.title, "List files");
  EXPECT_EQ(p.technology, "shell");
  EXPECT_EQ(p.description, std::nullopt);
  EXPECT_EQ(p.syntax, std::nullopt);
  EXPECT_EQ(p.expected_output, "a list");
  EXPECT_EQ(p.security_notes, "none");
  ASSERT_EQ(p.commands.size(), 1u);
  EXPECT_EQ(p.commands[0], (CreateRecipeCommandPayload{" ls -la ", std::nullopt, "/tmp", 0}));
  ASSERT_EQ(p.variables.size(), 1u);
  EXPECT_EQ(p.variables[0].name, "dir");
  // With no collection_id in the arguments, the default collection is resolved (and here created)
  // before the recipe is stored.
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"get_collections", "create_collection", "create_recipe"}));
}

TEST(CreateRecipeTool, GivenCollectionIdIsPassedOnUnchecked) {
  FakeStorage storage;
  FakeRunner runner;
  // The given collection id is trimmed to "c-9" but never checked against the store.
  const Json args = Json::parse(R"({"title":"t","collection_id":" c-9 ","commands":[{"command_text":"ls"}]})");
  EXPECT_EQ(run_tool("create_recipe", args, storage, runner)["created"], true);
  EXPECT_EQ(storage.created_recipes.at(0).collection_id, "c-9");
  EXPECT_EQ(storage.calls, std::vector<std::string>{"create_recipe"});
}

TEST(CreateRecipeTool, RefusedPayloadStoresNothingButTheDefaultCollection) {
  FakeStorage storage;
  FakeRunner runner;
  const Json args = Json::parse(R"({"title":"t","commands":[{"command_text":"ls"}],"variables":[{"name":"my-var"}]})");
  EXPECT_EQ(run_tool("create_recipe", args, storage, runner),
            Json::object({{"error",
                           "Variable name 'my-var' at index 0 must contain only alphanumeric characters and "
                           "underscores"}}));
  EXPECT_TRUE(storage.created_recipes.empty());
  // The default collection is made before the variable names are checked, so a refused recipe
  // still leaves that collection behind.
  EXPECT_EQ(storage.created_collections.size(), 1u);
}

TEST(CreateRecipeTool, StoreErrorsPassThroughOrLeaveTheRecipeWithoutCollection) {
  {
    FakeStorage storage;
    FakeRunner runner;
    storage.failing = {"create_recipe"};
    EXPECT_EQ(run_tool("create_recipe", Json::parse(R"({"title":"t","commands":[{"command_text":"ls"}]})"), storage,
                       runner),
              Json::object({{"error", "create_recipe failed"}}));
  }
  FakeStorage storage;
  FakeRunner runner;
  // When the default collection cannot be resolved, the recipe is still stored, with no
  // collection.
  storage.failing = {"get_collections"};
  EXPECT_EQ(run_tool("create_recipe", Json::parse(R"({"title":"t","commands":[{"command_text":"ls"}]})"), storage,
                     runner)["created"],
            true);
  EXPECT_EQ(storage.created_recipes.at(0).collection_id, std::nullopt);
}

TEST(RunRecipeTool, RunsEveryCommandPastNonZeroExitsAndStopsAtARunnerError) {
  FakeStorage storage;
  // Only "exit 1", "make" and "sudo x" are scripted. The runner error on "sudo x" must end the
  // run, so "never" is never reached.
  storage.recipes = {recipe(" ", "Deploy", {{"exit 1", std::nullopt}, {"make", "/srv"}, {"sudo x", std::nullopt},
                                            {"never", std::nullopt}})};
  FakeRunner runner;
  runner.script = {{"exit 1", {CommandOutput{"", "bad\n", 1}}},
                   {"make", {CommandOutput{"built\n", "", 0}}},
                   {"sudo x", {std::unexpected("Security Violation: refused")}}};
  // A blank id is still an id: looked up as it is.
  EXPECT_EQ(run_tool("run_recipe", Json::parse(R"({"recipe_id":" "})"), storage, runner).dump(),
            R"({"recipe":"Deploy","results":[)"
            R"({"command":"exit 1","exit_code":1,"stdout":"","stderr":"bad\n"},)"
            R"({"command":"make","exit_code":0,"stdout":"built\n","stderr":""},)"
            R"({"command":"sudo x","error":"Security Violation: refused"}]})");
  EXPECT_EQ(storage.requested_ids, std::vector<std::string>{" "});
  // A non-zero exit does not stop the run, but a runner error does: three runs, and the second
  // keeps its working directory.
  ASSERT_EQ(runner.runs.size(), 3u);
  EXPECT_EQ(runner.runs[1], (std::pair<std::string, std::optional<std::string>>{"make", "/srv"}));
}

TEST(RunRecipeTool, RecipeWithoutCommandsAndUnknownIds) {
  FakeStorage storage;
  storage.recipes = {recipe("r1", "Empty", {})};
  FakeRunner runner;
  EXPECT_EQ(run_tool("run_recipe", Json::parse(R"({"recipe_id":"r1"})"), storage, runner).dump(),
            R"({"recipe":"Empty","results":[]})");
  // For an unknown id the store's own message is returned, and nothing is run.
  EXPECT_EQ(run_tool("run_recipe", Json::parse(R"({"recipe_id":"r2"})"), storage, runner),
            Json::object({{"error", "Query returned no rows"}}));
  EXPECT_TRUE(runner.runs.empty());
}

}  // namespace
}  // namespace tarnwick
