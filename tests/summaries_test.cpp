/*
 * Checks the helpers that turn stored records into JSON summaries and filter recipes by a query.
 * truncate_output keeps the last 8000 characters of a text and prefixes a note with the count
 * dropped; the summary functions emit a fixed key order with null for each absent optional;
 * recipe_matches tests an already lower-cased query against a recipe's searchable text;
 * search_recipe_summaries combines matching with summarising and keeps at most 25 results.
 */
#include "commands/ai_tools/summaries.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"
#include "text/unicode.hpp"

namespace tarnwick {
namespace {

using json::Json;

using builders::repeat;

TEST(TruncateOutput, CapsAtEightThousandCharactersNotBytes) {
  EXPECT_EQ(truncate_output(""), "");
  for (std::string_view unit : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // Each unit is one character of 1, 2, 3 or 4 bytes, so 8000 copies fit a character cap while
    // taking up to 32000 bytes.
    const std::string exact = repeat(unit, 8000);
    EXPECT_EQ(truncate_output(exact), exact) << unit;
    // One more character: the first one goes, the cut falls between characters.
    const std::string longer = "x" + exact;
    EXPECT_EQ(truncate_output(longer), "[... 1 earlier characters truncated ...]\n" + exact) << unit;
  }
  // 2000 one-byte and 8000 two-byte characters make 10000 characters in 18000 bytes; the 2000
  // leading ones are dropped.
  std::string ten_thousand = repeat("b", 2000) + repeat("\xD0\x96", 8000);  // Ж
  EXPECT_EQ(truncate_output(ten_thousand), "[... 2000 earlier characters truncated ...]\n" + repeat("\xD0\x96", 8000));
}

TEST(ExecutionSummary, KeysInOrderWithNullsForAbsentValues) {
  ExecutionHistory entry;
  entry.id = "e1";
  entry.command_text = "ls";
  entry.shell = "bash";
  entry.status = "completed";
  entry.started_at = "2026-01-01 10:00:00";
  entry.output = "not shown";
  // Unset exit_code, duration_ms and recipe_id print as null, and output has no key at all.
  EXPECT_EQ(execution_summary(entry).dump(),
            R"({"execution_id":"e1","command":"ls","shell":"bash","status":"completed","exit_code":null,)"
            R"("started_at":"2026-01-01 10:00:00","duration_ms":null,"recipe_id":null})");
  // Set values that are negative, zero or empty print as themselves, never as null.
  entry.exit_code = -1;
  entry.duration_ms = 0;
  entry.recipe_id = "";
  const Json summary = execution_summary(entry);
  EXPECT_EQ(summary["exit_code"], -1);
  EXPECT_EQ(summary["duration_ms"], 0);
  EXPECT_EQ(summary["recipe_id"], "");
}

TEST(PortAndSessionSummaries, KeysInOrder) {
  ActivePort port;
  port.port = 8080;
  port.protocol = "IPv4";
  port.listen_address = "127.0.0.1:8080";
  port.state = "LISTENING";
  port.pid = 4242;
  port.process = "python3";
  // listen_address is set but has no key in the port summary.
  EXPECT_EQ(port_summary(port).dump(),
            R"({"port":8080,"protocol":"IPv4","state":"LISTENING","pid":4242,"process":"python3"})");

  TerminalSessionInfo session;
  session.session_id = "s1";
  session.launched_as = "zsh";
  EXPECT_EQ(terminal_session_summary(session).dump(), R"({"session_id":"s1","launched_as":"zsh","cwd":null})");
  session.cwd = "";
  EXPECT_EQ(terminal_session_summary(session)["cwd"], "");
}

// The id is derived from the title so summaries can be checked; each command string becomes a
// RecipeCommand with only command_text set.
Recipe make_recipe(std::string title, std::optional<std::string> description, std::vector<std::string> commands) {
  Recipe recipe;
  recipe.id = "id-" + title;
  recipe.title = std::move(title);
  recipe.description = std::move(description);
  for (std::string& text : commands) {
    RecipeCommand command;
    command.command_text = std::move(text);
    recipe.commands.push_back(std::move(command));
  }
  return recipe;
}

TEST(RecipeMatches, FoldsCaseByFullUnicodeMapping) {
  // The cases show the title, description and each command joined by single spaces, an absent
  // description counting as empty: "docker prune" with no description and one command gives
  // "docker prune  docker system prune", so "prune  docker" matches and "prune docker" does not.
  struct Case {
    std::string query;
    Recipe recipe;
    bool matches;
  } const cases[] = {
      {"", make_recipe("anything", std::nullopt, {}), true},
      {"DOCKER", make_recipe("docker prune", std::nullopt, {}), true},
      {"prune", make_recipe("DOCKER PRUNE", std::nullopt, {}), true},
      // Capital dotted I folds to i + combining dot, in query and text alike.
      {"\xC4\xB0stanbul", make_recipe("\xC4\xB0STANBUL backup", std::nullopt, {}), true},
      {"\xC4\xB0stanbul", make_recipe("istanbul backup", std::nullopt, {}), false},
      // Final sigma: ΟΔΟΣ folds to οδος with ς at the word's end.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", make_recipe("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 map", std::nullopt, {}), true},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", make_recipe("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", std::nullopt, {}),
       false},
      {"\xE1\xBA\x9E", make_recipe("stra\xC3\x9F" "e", std::nullopt, {}), true},  // ẞ finds ß
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", make_recipe("\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
                                                                       std::nullopt, {}),
       true},  // привет / ПРИВЕТ
      // The query spans fields only across the single separating space.
      {"prune all", make_recipe("docker prune", "all images", {}), true},
      {"prune docker", make_recipe("docker prune", std::nullopt, {"docker system prune"}), false},
      {"prune  docker", make_recipe("docker prune", std::nullopt, {"docker system prune"}), true},
      {"-a ls", make_recipe("t", std::nullopt, {"ls -a", "ls -l"}), true},
      {" ", make_recipe("t", std::nullopt, {}), true},
      {"t  ", make_recipe("t", std::nullopt, {}), true},
      {"t   ", make_recipe("t", std::nullopt, {}), false},
  };
  for (const auto& c : cases) {
    // Only the query is lowered here, as recipe_matches expects; the recipe's own text is folded
    // inside it, which is why "prune" finds "DOCKER PRUNE".
    EXPECT_EQ(recipe_matches(c.recipe, text::to_lower(c.query)), c.matches) << c.query << " in " << c.recipe.title;
  }
}

TEST(RecipeMatches, TechnologyIsNotSearched) {
  Recipe recipe = make_recipe("list", "files", {"ls"});
  recipe.technology = "kubernetes";
  recipe.syntax = "kubernetes";
  // Both fields hold the query word, yet there is no match because neither is part of the searched
  // text.
  EXPECT_FALSE(recipe_matches(recipe, "kubernetes"));
}

TEST(RecipeSummary, StoredCaseAndNulls) {
  Recipe recipe = make_recipe("Docker Prune", std::nullopt, {"docker system prune -a", "docker ps"});
  // Title and commands keep their stored case; absent technology and description print as null.
  EXPECT_EQ(recipe_summary(recipe).dump(),
            R"({"id":"id-Docker Prune","title":"Docker Prune","technology":null,"description":null,)"
            R"("commands":["docker system prune -a","docker ps"]})");
  recipe.technology = "docker";
  recipe.description = "";
  recipe.commands.clear();
  EXPECT_EQ(recipe_summary(recipe).dump(),
            R"({"id":"id-Docker Prune","title":"Docker Prune","technology":"docker","description":"","commands":[]})");
}

TEST(SearchRecipeSummaries, KeepsFirstTwentyFiveMatchesInOrder) {
  std::vector<Recipe> recipes;
  // Titles alternate "even 0", "odd 1", and so on, so "odd" matches 30 recipes and the first 25
  // end at "odd 49".
  for (int i = 0; i < 60; ++i) recipes.push_back(make_recipe((i % 2 ? "odd " : "even ") + std::to_string(i), {}, {}));
  const auto odd = search_recipe_summaries(recipes, "odd");
  ASSERT_EQ(odd.size(), 25u);
  EXPECT_EQ(odd.front()["title"], "odd 1");
  EXPECT_EQ(odd.back()["title"], "odd 49");
  const auto all = search_recipe_summaries(recipes, "");
  ASSERT_EQ(all.size(), 25u);
  // An empty query matches all 60; the first 25 end at index 24.
  EXPECT_EQ(all.back()["title"], "even 24");
  EXPECT_TRUE(search_recipe_summaries({}, "").empty());
  // Only even titles 50 to 58 contain "even 5", giving five.
  EXPECT_EQ(search_recipe_summaries(recipes, "even 5").size(), 5u);  // 50, 52, ..., 58
}

}  // namespace
}  // namespace tarnwick
