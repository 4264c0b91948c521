/*
 * End-to-end tests of the recipe tools (create_recipe, search_recipes and run_recipe), each on a
 * fresh database made by create_database and served by its own Server. Tests call the tools
 * through the server and read its JSON replies, and some also read or plant rows directly with
 * query_text and exec_sql. The fixture's helpers make recipes and collect search titles, and each
 * one fails the test on a tool error.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

class RecipeToolsE2E : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db = create_database(dir.path());
  // Members start in declaration order, so the directory and the database exist before the server
  // opens them.
  Server server = Server::on_database(db);

  // Creates a recipe through the tool and gives its id.
  std::string create(Json args) {
    const ToolResult r = server.call_tool("create_recipe", args);
    EXPECT_FALSE(r.is_error) << r.value;
    // Gives "" when the reply has no id, so a failed create still returns and the EXPECT above
    // reports it.
    return r.value.value("id", "");
  }
  std::string create(std::string title, std::vector<std::string> commands, std::optional<std::string> description = {}) {
    Json cmds = Json::array();
    for (auto& c : commands) cmds.push_back(Json{{"command_text", c}});
    Json args = Json{{"title", title}, {"commands", cmds}};
    if (description) args["description"] = *description;
    return create(args);
  }
  std::vector<std::string> search_titles(const Json& args) {
    const ToolResult r = server.call_tool("search_recipes", args);
    EXPECT_FALSE(r.is_error) << r.value;
    std::vector<std::string> titles;
    for (const Json& e : r.value["recipes"]) titles.push_back(e["title"].get<std::string>());
    // The reply's count must equal the number of recipes it lists, so a truncated list cannot pass
    // unnoticed.
    EXPECT_EQ(r.value["count"], titles.size());
    return titles;
  }
};

TEST_F(RecipeToolsE2E, CreateFilesUnderOneDefaultCollectionAndSearchShowsTheRecipe) {
  const ToolResult created = server.call_tool(
      "create_recipe", Json::parse(R"({"title":"  Disk usage ","technology":"coreutils","description":"Sizes",
        "commands":[{"command_text":"du -sh ."},{"command_text":"   "},{"command_text":"df -h"}]})"));
  ASSERT_FALSE(created.is_error) << created.value;
  // The reply has exactly three keys: created, title and id.
  ASSERT_EQ(created.value.size(), 3u);
  EXPECT_EQ(created.value["created"], true);
  // The title comes back trimmed of its leading and trailing spaces.
  EXPECT_EQ(created.value["title"], "Disk usage");
  const std::string id = created.value["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);

  // A second create must reuse the collection the first one made, not add another.
  create("Second", {"true"});
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM collections WHERE name = 'AI Recipes'"), "1");
  const std::string collection = query_text(db, "SELECT id FROM collections WHERE name = 'AI Recipes'");
  EXPECT_EQ(query_text(db, "SELECT icon || ' ' || color || ' ' || sort_order FROM collections"), "Zap #6366f1 0");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM immutable_recipes WHERE collection_id = '" + collection + "'"), "2");

  const ToolResult found = server.call_tool("search_recipes", Json{{"query", "DISK"}});
  EXPECT_FALSE(found.is_error);
  // The blank "   " command was dropped, and the match ignored case ("DISK" found "Disk usage").
  EXPECT_EQ(found.value.dump(), R"({"count":1,"recipes":[{"id":")" + id +
                                    R"(","title":"Disk usage","technology":"coreutils","description":"Sizes",)"
                                    R"("commands":["du -sh .","df -h"]}]})");
}

TEST_F(RecipeToolsE2E, ExistingDefaultCollectionIsReusedAndLookalikesAreNot) {
  // Only 'mine' and 'later' match the name exactly. 'ai recipes' differs in case and 'AI Recipes '
  // has a trailing space.
  exec_sql(db, "INSERT INTO collections (id, name, sort_order) VALUES ('lookalike', 'ai recipes', 0),"
               "('blank', 'AI Recipes ', 1), ('mine', 'AI Recipes', 2), ('later', 'AI Recipes', 3)");
  const std::string id = create("t", {"true"});
  // The earlier exact match wins ('mine' at sort_order 2 over 'later' at 3), and the count of 4
  // shows no new collection was made.
  EXPECT_EQ(query_text(db, "SELECT collection_id FROM immutable_recipes WHERE id = '" + id + "'"), "mine");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM collections"), "4");
}

TEST_F(RecipeToolsE2E, RefusedPayloadLeavesOnlyTheDefaultCollection) {
  const ToolResult r = server.call_tool("create_recipe", Json{{"title", std::string(201, 'x')},
                                                              {"commands", Json::array({Json{{"command_text", "ls"}}})}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, Json({{"error", "Recipe title cannot exceed 200 characters"}}));
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM immutable_recipes"), "0");
  // After the refusal the store holds no recipe and one 'AI Recipes' collection.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM collections WHERE name = 'AI Recipes'"), "1");

  // The title check gives its error even though the commands array is empty.
  const ToolResult no_title = server.call_tool("create_recipe", Json{{"commands", Json::array()}});
  EXPECT_TRUE(no_title.is_error);
  EXPECT_EQ(no_title.value, Json({{"error", "title is required"}}));
}

TEST_F(RecipeToolsE2E, SearchFoldsUnicodeCase) {
  create("\xC4\xB0STANBUL backup", {"tar czf ist.tgz ."});          // İSTANBUL
  create("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 tiles", {"true"});         // ΟΔΟΣ
  create("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", {"true"});       // ΟΔΟΣΑ: sigma inside the word
  create("Stra\xC3\x9F" "e", {"true"}, "map data");                   // Straße
  create("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", {"echo"}); // Привет
  create("plain istanbul", {"true"});

  struct Case {
    const char* query;
    std::vector<std::string> titles;
  } const cases[] = {
      {"i\xCC\x87stanbul", {"\xC4\xB0STANBUL backup"}},
      {"\xC4\xB0stanbul", {"\xC4\xB0STANBUL backup"}},
      {"istanbul", {"plain istanbul"}},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 tiles"}},  // οδος with final sigma
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 tiles"}},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91"}},  // οδοσ
      {"STRA\xE1\xBA\x9E" "E MAP", {"Stra\xC3\x9F" "e"}},                                // STRAẞE MAP
      {"\xD0\xBF\xD0\xa0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2  echo",
       {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}},  // no description: two spaces
      {"TAR CZF", {"\xC4\xB0STANBUL backup"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_titles(Json{{"query", c.query}}), c.titles) << c.query;
}

TEST_F(RecipeToolsE2E, SearchKeepsTheFirstTwentyFiveMatchesInStoreOrder) {
  // Store order is sort_order, then title.
  std::string sql = "INSERT INTO immutable_recipes (id, title, description, sort_order) VALUES ";
  // For i = 0 the title is "match 39", so rows go in reverse of title order. The result therefore
  // shows ordering by title, not by insertion.
  for (int i = 0; i < 40; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "match %02d", 39 - i);
    sql += std::string(i ? "," : "") + "('r" + std::to_string(i) + "', '" + title + "', NULL, 0)";
  }
  sql += ",('other', 'zzz', 'unrelated', 0)";
  exec_sql(db, sql);

  std::vector<std::string> first;
  // Zero-pads below ten to give "match 00" through "match 24", the first 25 titles in store order.
  for (int i = 0; i < 25; ++i) first.push_back((i < 10 ? "match 0" : "match ") + std::to_string(i));
  EXPECT_EQ(search_titles(Json{{"query", "MATCH"}}), first);
  // A missing query and a non-string query (7) both act like an empty one and list every recipe up
  // to the cap of 25.
  EXPECT_EQ(search_titles(Json::object()), first);
  EXPECT_EQ(search_titles(Json{{"query", 7}}), first);
  EXPECT_EQ(search_titles(Json{{"query", "unrelated"}}), std::vector<std::string>{"zzz"});
  EXPECT_EQ(search_titles(Json{{"query", " unrelated"}}), std::vector<std::string>{"zzz"});
  EXPECT_TRUE(search_titles(Json{{"query", "unrelated  "}}).empty());  // one separator space only
}

TEST_F(RecipeToolsE2E, RunRecipeRunsEachCommandAndCarriesOnPastFailures) {
  // The first command prints without a newline and then fails. Its exit code 1 is recorded and the
  // next command still runs.
  const std::string id = create("Codes", {"printf one; exit 1", "printf two >&2", "exit 2"});
  const ToolResult r = server.call_tool("run_recipe", Json{{"recipe_id", id}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.value.dump(), R"({"recipe":"Codes","results":[)"
                            R"({"command":"printf one; exit 1","exit_code":1,"stdout":"one","stderr":""},)"
                            R"({"command":"printf two >&2","exit_code":0,"stdout":"","stderr":"two"},)"
                            R"({"command":"exit 2","exit_code":2,"stdout":"","stderr":""}]})");
}

TEST_F(RecipeToolsE2E, RunRecipeStopsWhereThePolicyRefuses) {
  // The settings file names a blocked pattern, so the second command is refused.
  std::ofstream(dir / "settings.json") << R"({"storage_mode":"local","blocked_commands":"forbidden-word"})";
  const std::string marker = (dir / "third-ran").string();
  const std::string id = create("Policy", {"echo first", "echo forbidden-word", "touch '" + marker + "'"});
  const ToolResult r = server.call_tool("run_recipe", Json{{"recipe_id", id}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.value.dump(),
            R"({"recipe":"Policy","results":[{"command":"echo first","exit_code":0,"stdout":"first\n","stderr":""},)"
            R"({"command":"echo forbidden-word","error":"Security Violation: Command blocked by custom security )"
            R"(policy (matched pattern: 'forbidden-word')."}]})");
  // The refusal ends the run: the third command never ran, so its marker file does not exist. The
  // refused entry has an error in place of exit_code, stdout and stderr.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RecipeToolsE2E, RunRecipeOfAnUnknownIdIsTheStoreError) {
  const ToolResult r = server.call_tool("run_recipe", Json{{"recipe_id", " "}});
  EXPECT_TRUE(r.is_error);
  // An id that matches no recipe gives the store's own no-rows message as the tool error.
  EXPECT_EQ(r.value, Json({{"error", "Query returned no rows"}}));
}

}  // namespace
}  // namespace tarnwick::e2e
