#include "db/sqlite_storage.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "builders.hpp"
#include "commands/ai_tools/summaries.hpp"
#include "test_db.hpp"
#include "text/unicode.hpp"

namespace tarnwick {
namespace {

using builders::command;
using builders::recipe;
using builders::variable;
using builders::workflow;
using test_db::exec;
using test_db::scalar;

// ---- payload builders --------------------------------------------------------

CreateWorkflowStepPayload step(std::string name, std::string text) {
  CreateWorkflowStepPayload s;
  s.name = std::move(name);
  s.command_text = std::move(text);
  return s;
}

CreateCollectionPayload collection(std::string name, std::optional<std::int32_t> sort_order = std::nullopt) {
  CreateCollectionPayload p;
  p.name = std::move(name);
  p.sort_order = sort_order;
  return p;
}

CreateGlobalVariablePayload global(std::string name, std::string value, bool secret = false) {
  CreateGlobalVariablePayload p;
  p.name = std::move(name);
  p.value = std::move(value);
  p.is_secret = secret;
  p.scope = "global";
  p.description = "d";
  return p;
}

ExecutionHistory execution(std::string id, std::string started_at, std::optional<std::string> recipe_id = {}) {
  ExecutionHistory e;
  e.id = std::move(id);
  e.recipe_id = std::move(recipe_id);
  e.command_text = "echo hi";
  e.shell = "sh";
  e.started_at = std::move(started_at);
  e.status = "success";
  return e;
}

Plugin plugin(std::string id, std::string name, std::optional<std::string> author = std::nullopt) {
  Plugin p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.version = "1.0";
  p.author = std::move(author);
  return p;
}

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "(succeeded)" : result.error();
}

// The value of a result that must have succeeded.
template <class T>
T value(std::expected<T, std::string> result) {
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : T{};
}

bool is_sqlite_time(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
}

bool is_clock_time(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"));
}

class StoreTest : public testing::Test {
 protected:
  test_db::FixtureStore fixture_;
  sqlite3* raw() { return fixture_.raw; }
  SqliteStorage& store() { return *fixture_.store; }

  std::string add_recipe(const CreateRecipePayload& payload) {
    auto created = store().create_recipe(payload);
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : "";
  }
};

// ---- opening the database ------------------------------------------------------

TEST(OpenStore, CreatesAMissingFileOrGivesTheEngineMessageAndThePath) {
  test_db::FixtureStore fixture;
  const std::string dir = fixture.dir.path().string();
  struct Case {
    std::string path;
    std::string created;  // the file the open makes
    std::string error;
  } const cases[] = {
      {dir + "/new.db", "new.db", "(succeeded)"},
      {"file:" + dir + "/uri.db?mode=rwc", "uri.db", "(succeeded)"},
      {dir + "/missing/t.db", "", "unable to open database file: " + dir + "/missing/t.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(SqliteStorage::open(c.path)), c.error) << c.path;
    if (!c.created.empty()) {
      EXPECT_TRUE(std::filesystem::is_regular_file(fixture.dir / c.created)) << c.path;
    }
  }
}

TEST(OpenStore, ForeignKeysCascadeAndAWriteWaitsForAnotherConnectionsLock) {
  test_db::FixtureStore fixture;
  auto opened = SqliteStorage::open((fixture.dir / "tarnwick.db").string());
  ASSERT_TRUE(opened) << opened.error();
  SqliteStorage& store = **opened;

  exec(fixture.raw,
       "INSERT INTO immutable_recipes (id, title) VALUES ('r', 't');"
       "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text) VALUES ('c', 'r', 'ls')");
  ASSERT_TRUE(store.delete_recipe("r"));
  EXPECT_EQ(scalar(fixture.raw, "SELECT count(*) FROM immutable_recipe_commands"), "0");

  // Without the busy timeout the write fails at once with "database is locked".
  exec(fixture.raw, "BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(fixture.raw, "COMMIT");
  });
  auto written = store.set_setting("k", "v");
  release.join();
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(scalar(fixture.raw, "SELECT value FROM settings WHERE key = 'k'"), "v");
}

// ---- an empty database ---------------------------------------------------------

TEST(EmptyDatabase, EveryOperationNamesTheMissingTableAndCreatesNone) {
  test_db::FixtureStore fixture(/*with_schema=*/false);
  Storage& s = *fixture.store;
  struct Case {
    const char* operation;
    std::function<std::string()> run;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"get_plugins", [&] { return error_of(s.get_plugins()); }, "no such table: plugins"},
      {"upsert_plugin", [&] { return error_of(s.upsert_plugin(plugin("p", "n"))); }, "no such table: plugins"},
      {"delete_plugin", [&] { return error_of(s.delete_plugin("p")); }, "no such table: plugins"},
      {"get_collections", [&] { return error_of(s.get_collections()); }, "no such table: collections"},
      {"create_collection", [&] { return error_of(s.create_collection(collection("c"))); }, "no such table: collections"},
      {"update_collection", [&] { return error_of(s.update_collection("c", collection("c"))); },
       "no such table: collections"},
      {"delete_collection", [&] { return error_of(s.delete_collection("c")); }, "no such table: collections"},
      {"get_recipes", [&] { return error_of(s.get_recipes()); }, "no such table: immutable_recipes"},
      {"get_recipe", [&] { return error_of(s.get_recipe("r")); }, "no such table: immutable_recipes"},
      {"create_recipe", [&] { return error_of(s.create_recipe(recipe("t"))); }, "no such table: immutable_recipes"},
      {"update_recipe", [&] { return error_of(s.update_recipe("r", recipe("t"))); }, "no such table: immutable_recipes"},
      {"delete_recipe", [&] { return error_of(s.delete_recipe("r")); }, "no such table: immutable_recipes"},
      {"toggle_recipe_favorite", [&] { return error_of(s.toggle_recipe_favorite("r", true)); },
       "no such table: user_recipe_overrides"},
      {"get_workflows", [&] { return error_of(s.get_workflows()); }, "no such table: workflows"},
      {"get_workflow", [&] { return error_of(s.get_workflow("w")); }, "no such table: workflows"},
      {"create_workflow", [&] { return error_of(s.create_workflow(workflow("w", {step("", "ls")}))); },
       "no such table: workflows"},
      {"update_workflow", [&] { return error_of(s.update_workflow("w", workflow("w", {step("", "ls")}))); },
       "no such table: workflows"},
      {"delete_workflow", [&] { return error_of(s.delete_workflow("w")); }, "no such table: workflow_steps"},
      {"get_global_variables", [&] { return error_of(s.get_global_variables()); }, "no such table: global_variables"},
      {"create_global_variable", [&] { return error_of(s.create_global_variable(global("n", "v"))); },
       "no such table: global_variables"},
      {"update_global_variable", [&] { return error_of(s.update_global_variable("g", global("n", "v"))); },
       "no such table: global_variables"},
      {"delete_global_variable", [&] { return error_of(s.delete_global_variable("g")); },
       "no such table: global_variables"},
      {"get_setting", [&] { return error_of(s.get_setting("k")); }, "no such table: settings"},
      {"set_setting", [&] { return error_of(s.set_setting("k", "v")); }, "no such table: settings"},
      {"get_drelm_hash", [&] { return error_of(s.get_drelm_hash()); }, "no such table: settings"},
      {"set_drelm_hash", [&] { return error_of(s.set_drelm_hash("h")); }, "no such table: settings"},
      {"get_execution_history", [&] { return error_of(s.get_execution_history("r")); },
       "no such table: execution_history"},
      {"get_recent_executions", [&] { return error_of(s.get_recent_executions(5)); },
       "no such table: execution_history"},
      {"get_execution", [&] { return error_of(s.get_execution("e")); }, "no such table: execution_history"},
      {"log_execution", [&] { return error_of(s.log_execution(execution("e", "t"))); },
       "no such table: execution_history"},
  };
  ASSERT_EQ(cases.size(), 30u);
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.operation;
  EXPECT_EQ(scalar(fixture.raw, "SELECT count(*) FROM sqlite_master"), "0");
  EXPECT_TRUE(sqlite3_get_autocommit(fixture.raw)) << "a transaction was left open";
}

// ---- plugins, settings, drelm hash ---------------------------------------------------

TEST_F(StoreTest, PluginUpsertInsertsThenOverwritesKeepingCreatedAt) {
  ASSERT_TRUE(store().upsert_plugin(plugin("p2", "zeta", "ann")));
  ASSERT_TRUE(store().upsert_plugin(plugin("p1", "alpha")));
  exec(raw(), "UPDATE plugins SET created_at = '2001-01-01 00:00:00' WHERE id = 'p2'");
  auto replaced = plugin("p2", "beta");
  replaced.created_at = "ignored";
  ASSERT_TRUE(store().upsert_plugin(replaced));

  auto plugins = store().get_plugins();
  ASSERT_TRUE(plugins) << plugins.error();
  ASSERT_EQ(plugins->size(), 2u);
  EXPECT_EQ((*plugins)[0].name, "alpha");
  EXPECT_TRUE(is_sqlite_time((*plugins)[0].created_at)) << (*plugins)[0].created_at;
  EXPECT_EQ((*plugins)[1], (Plugin{"p2", "beta", "1.0", std::nullopt, std::nullopt, "2001-01-01 00:00:00"}));

  ASSERT_TRUE(store().delete_plugin("p2"));
  ASSERT_TRUE(store().delete_plugin("p2"));
  EXPECT_EQ(store().get_plugins()->size(), 1u);

  exec(raw(), "UPDATE plugins SET version = NULL");
  EXPECT_EQ(error_of(store().get_plugins()), "Invalid column type Null at index: 2, name: version");
}

TEST_F(StoreTest, SettingsAndTheDrelmHashShareOneTable) {
  EXPECT_EQ(value(store().get_setting("theme")), std::optional<std::string>());
  EXPECT_EQ(value(store().get_drelm_hash()), std::optional<std::string>());
  ASSERT_TRUE(store().set_setting("theme", "dark"));
  ASSERT_TRUE(store().set_setting("theme", "light"));
  EXPECT_EQ(value(store().get_setting("theme")), std::optional<std::string>("light"));
  EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM settings WHERE key = 'theme'"), "1");

  ASSERT_TRUE(store().set_drelm_hash("abc"));
  EXPECT_EQ(value(store().get_setting("drelm_hash")), std::optional<std::string>("abc"));
  ASSERT_TRUE(store().set_setting("drelm_hash", "def"));
  EXPECT_EQ(value(store().get_drelm_hash()), std::optional<std::string>("def"));

  exec(raw(), "UPDATE settings SET value = NULL WHERE key = 'drelm_hash'; UPDATE settings SET value = X'05' WHERE key = 'theme'");
  EXPECT_EQ(error_of(store().get_drelm_hash()), "Invalid column type Null at index: 0, name: value");
  EXPECT_EQ(error_of(store().get_setting("theme")), "Invalid column type Blob at index: 0, name: value");
}

TEST(SettingsWithoutUniqueKey, WritesFailAtCompileTimeAndReadsStillWork) {
  test_db::FixtureStore fixture(false);
  exec(fixture.raw, "CREATE TABLE settings (key TEXT, value TEXT); INSERT INTO settings VALUES ('drelm_hash', 'h')");
  EXPECT_EQ(error_of(fixture.store->set_setting("k", "v")),
            "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint");
  EXPECT_EQ(error_of(fixture.store->set_drelm_hash("x")),
            "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint");
  EXPECT_EQ(value(fixture.store->get_drelm_hash()), std::optional<std::string>("h"));
}

// ---- collections and global variables ---------------------------------------------

TEST_F(StoreTest, CollectionsComeBackBySortOrderThenName) {
  for (auto [name, order] : std::vector<std::pair<std::string, std::int32_t>>{
           {"two", 2}, {"zero-b", 0}, {"one", 1}, {"zero-a", 0}, {"minus", -3}}) {
    ASSERT_TRUE(store().create_collection(collection(name, order)));
  }
  auto list = store().get_collections();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"minus", "zero-a", "zero-b", "one", "two"}));
}

TEST_F(StoreTest, CollectionCreateAndUpdateOverwriteEveryPayloadColumn) {
  auto payload = collection("Ops");
  payload.icon = "folder";
  payload.color = "#fff";
  auto created = store().create_collection(payload);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->sort_order, 0);
  EXPECT_EQ(created->icon, "folder");
  EXPECT_TRUE(is_sqlite_time(created->created_at));
  EXPECT_EQ(created->updated_at, created->created_at);

  exec(raw(), "UPDATE collections SET sort_order = 7, created_at = '2000-01-01 00:00:00', updated_at = 'old'");
  auto updated = store().update_collection(created->id, collection("Ops 2"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "Ops 2");
  EXPECT_EQ(updated->sort_order, 0);
  EXPECT_EQ(updated->icon, std::nullopt);
  EXPECT_EQ(updated->color, std::nullopt);
  EXPECT_EQ(updated->created_at, "2000-01-01 00:00:00");
  EXPECT_TRUE(is_sqlite_time(updated->updated_at)) << updated->updated_at;

  EXPECT_EQ(error_of(store().update_collection("nope", collection("x"))), "Query returned no rows");
  ASSERT_TRUE(store().delete_collection(created->id));
  ASSERT_TRUE(store().delete_collection(created->id));
  EXPECT_TRUE(store().get_collections()->empty());

  exec(raw(), "INSERT INTO collections (id, name, sort_order) VALUES ('big', 'b', 2147483648)");
  EXPECT_EQ(error_of(store().get_collections()), "Integer 2147483648 out of range at index 5");
}

TEST_F(StoreTest, GlobalVariablesKeepSecretValuesAsGiven) {
  auto secret = store().create_global_variable(global("TOKEN", "s3cr3t value", true));
  ASSERT_TRUE(secret) << secret.error();
  ASSERT_TRUE(store().create_global_variable(global("ALPHA", "a")));
  EXPECT_EQ(scalar(raw(), "SELECT is_secret FROM global_variables WHERE name = 'TOKEN'"), "1");

  auto list = store().get_global_variables();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "ALPHA");
  EXPECT_EQ((*list)[1], *secret);
  EXPECT_TRUE((*list)[1].is_secret);
  EXPECT_EQ((*list)[1].value, "s3cr3t value");

  exec(raw(), "UPDATE global_variables SET is_secret = 5, created_at = 'then' WHERE name = 'ALPHA'");
  EXPECT_TRUE((*store().get_global_variables())[0].is_secret);

  auto updated = store().update_global_variable(secret->id, global("TOKEN", "new", false));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->value, "new");
  EXPECT_FALSE(updated->is_secret);
  EXPECT_EQ(updated->created_at, secret->created_at);
  EXPECT_TRUE(is_sqlite_time(updated->updated_at));
  EXPECT_EQ(error_of(store().update_global_variable("nope", global("x", "y"))), "Query returned no rows");

  ASSERT_TRUE(store().delete_global_variable("nope"));
  exec(raw(), "UPDATE global_variables SET description = NULL WHERE name = 'ALPHA'");
  EXPECT_EQ(error_of(store().get_global_variables()), "Invalid column type Null at index: 5, name: description");
}

// ---- recipe writes ----------------------------------------------------------------------

TEST_F(StoreTest, CreateRecipeFillsDefaultsAndReadsBack) {
  auto payload = recipe("Find big files",
                        {command("third", 2), command("first", std::nullopt, ""), command("second", 1, "zsh")},
                        {variable("path", std::vector<std::string>{"a", "b"}), variable("depth"),
                         variable("none", std::vector<std::string>{})});
  payload.collection_id = "col";
  payload.technology = "find";
  payload.commands[0].working_directory = "/tmp";
  payload.variables[1].required = true;
  payload.variables[1].sort_order = -1;
  auto created = store().create_recipe(payload);
  ASSERT_TRUE(created) << created.error();

  const Recipe& r = *created;
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.collection_id, "col");
  EXPECT_EQ(r.plugin_id, std::nullopt);
  EXPECT_EQ(r.title, "Find big files");
  EXPECT_EQ(r.technology, "find");
  EXPECT_FALSE(r.is_favorite);
  EXPECT_EQ(r.sort_order, 0);
  EXPECT_TRUE(is_sqlite_time(r.created_at));
  EXPECT_EQ(r.updated_at, r.created_at);

  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_EQ(r.commands[0].command_text, "first");
  EXPECT_EQ(r.commands[0].shell, "");
  EXPECT_EQ(r.commands[0].order_index, 0);
  EXPECT_EQ(r.commands[1].shell, "zsh");
  EXPECT_EQ(r.commands[2].command_text, "third");
  EXPECT_EQ(r.commands[2].shell, "default");
  EXPECT_EQ(r.commands[2].working_directory, "/tmp");
  std::set<std::string> ids = {r.id};
  for (const auto& c : r.commands) {
    EXPECT_EQ(c.recipe_id, r.id);
    ids.insert(c.id);
  }

  ASSERT_EQ(r.variables.size(), 3u);
  EXPECT_EQ(r.variables[0].name, "depth");
  EXPECT_TRUE(r.variables[0].required);
  EXPECT_EQ(r.variables[0].options, std::nullopt);
  EXPECT_EQ(r.variables[1].options, R"(["a","b"])");
  EXPECT_EQ(r.variables[2].options, "[]");
  for (const auto& v : r.variables) ids.insert(v.id);
  EXPECT_EQ(ids.size(), 7u) << "every row gets a fresh identifier";

  EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM user_recipe_overrides"), "0");
}

TEST_F(StoreTest, CreateRecipeCommandsWithoutOrderAllTakeZero) {
  auto created = store().create_recipe(recipe("t", {command("a"), command("b"), command("c")}));
  ASSERT_TRUE(created);
  EXPECT_EQ(scalar(raw(), "SELECT group_concat(order_index) FROM immutable_recipe_commands"), "0,0,0");
}

TEST_F(StoreTest, CreateRecipeRollsBackWhenAVariableInsertFails) {
  exec(raw(),
       "CREATE TRIGGER refuse BEFORE INSERT ON immutable_recipe_variables WHEN NEW.name = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'variable refused'); END");
  auto created = store().create_recipe(recipe("t", {command("ls")}, {variable("ok"), variable("bad")}));
  EXPECT_EQ(error_of(created), "variable refused");
  for (const char* table : {"immutable_recipes", "immutable_recipe_commands", "immutable_recipe_variables"}) {
    EXPECT_EQ(scalar(raw(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  EXPECT_TRUE(sqlite3_get_autocommit(raw()));
  EXPECT_TRUE(store().create_recipe(recipe("fine")));
}

TEST(RecipeSchemaWithoutDefaults, CreateStoresTheRecipeThenFailsReadingItBack) {
  test_db::FixtureStore fixture;
  exec(fixture.raw,
       "PRAGMA foreign_keys = OFF; DROP TABLE immutable_recipes; "
       "CREATE TABLE immutable_recipes (id TEXT PRIMARY KEY, plugin_id, collection_id, title, technology, "
       "description, syntax, expected_output, security_notes, is_favorite DEFAULT 0, sort_order, "
       "created_at DEFAULT 'c', updated_at DEFAULT 'u'); PRAGMA foreign_keys = ON;");
  EXPECT_EQ(error_of(fixture.store->create_recipe(recipe("t"))), "Invalid column type Null at index: 10, name: sort_order");
  EXPECT_EQ(scalar(fixture.raw, "SELECT title FROM immutable_recipes"), "t");
}

TEST_F(StoreTest, UpdateRecipeWritesOnlyTheOverrideRow) {
  const std::string id =
      add_recipe(recipe("Base", {command("base a"), command("base b")}, {variable("base_var")}));
  auto base = recipe("Base");
  base.technology = "git";
  exec(raw(), "UPDATE immutable_recipes SET technology = 'git' WHERE id = '" + id + "'");

  auto payload = recipe("  New title ", {command("x"), command("y", 9), command("z")}, {variable("v", std::vector<std::string>{"1"})});
  payload.description = "";
  payload.collection_id = "ignored";
  auto updated = store().update_recipe(id, payload);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->title, "  New title ");
  EXPECT_EQ(updated->technology, "git") << "an absent text shows the base value again";
  EXPECT_EQ(updated->description, "") << "an empty text hides the base value";
  EXPECT_EQ(updated->collection_id, std::nullopt);
  EXPECT_TRUE(is_sqlite_time(updated->updated_at));
  ASSERT_EQ(updated->commands.size(), 3u);
  EXPECT_EQ(updated->commands[0].command_text, "x");
  EXPECT_EQ(updated->commands[0].order_index, 0);
  EXPECT_EQ(updated->commands[1].order_index, 9);
  EXPECT_EQ(updated->commands[2].order_index, 2);
  EXPECT_EQ(updated->commands[2].shell, "default");
  EXPECT_EQ(updated->commands[2].recipe_id, id);
  ASSERT_EQ(updated->variables.size(), 1u);
  EXPECT_EQ(updated->variables[0].options, R"(["1"])");
  EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM immutable_recipe_commands"), "2") << "base rows stay";

  const std::string override_id = scalar(raw(), "SELECT id FROM user_recipe_overrides");
  auto again = store().update_recipe(id, recipe("Second"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->title, "Second");
  EXPECT_TRUE(again->commands.empty()) << "an empty list replaces the base rows";
  EXPECT_TRUE(again->variables.empty());
  EXPECT_EQ(scalar(raw(), "SELECT id FROM user_recipe_overrides"), override_id);
  EXPECT_EQ(scalar(raw(), "SELECT override_commands_json FROM user_recipe_overrides"), "[]");
}

TEST_F(StoreTest, UpdateOfAnUnknownRecipeWritesNothing) {
  EXPECT_EQ(error_of(store().update_recipe("missing", recipe("t"))), "Query returned no rows");
  EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM user_recipe_overrides"), "0");
}

TEST_F(StoreTest, FavoriteMarkAndUpdateKeepEachOther) {
  const std::string a = add_recipe(recipe("a"));
  const std::string b = add_recipe(recipe("b"));

  ASSERT_TRUE(store().toggle_recipe_favorite(a, true));
  ASSERT_TRUE(store().update_recipe(a, recipe("a2")));
  auto read_a = store().get_recipe(a);
  ASSERT_TRUE(read_a);
  EXPECT_TRUE(read_a->is_favorite);
  EXPECT_EQ(read_a->title, "a2");

  ASSERT_TRUE(store().update_recipe(b, recipe("b2")));
  ASSERT_TRUE(store().toggle_recipe_favorite(b, true));
  auto read_b = store().get_recipe(b);
  ASSERT_TRUE(read_b);
  EXPECT_TRUE(read_b->is_favorite);
  EXPECT_EQ(read_b->title, "b2");

  exec(raw(), "UPDATE immutable_recipes SET is_favorite = 1");
  const std::string c = add_recipe(recipe("c"));
  exec(raw(), "UPDATE immutable_recipes SET is_favorite = 1 WHERE id = '" + c + "'");
  ASSERT_TRUE(store().toggle_recipe_favorite(c, false));
  EXPECT_EQ(scalar(raw(), "SELECT is_favorite FROM user_recipe_overrides WHERE immutable_recipe_id = '" + c + "'"), "0");
  EXPECT_FALSE(store().get_recipe(c)->is_favorite);

  EXPECT_EQ(error_of(store().toggle_recipe_favorite("unknown", true)), "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, DeleteRecipeRemovesTheBaseRowAndCascades) {
  const std::string id = add_recipe(recipe("gone", {command("ls")}, {variable("v")}));
  ASSERT_TRUE(store().toggle_recipe_favorite(id, true));
  ASSERT_TRUE(store().delete_recipe(id));
  ASSERT_TRUE(store().delete_recipe(id));
  EXPECT_EQ(error_of(store().get_recipe(id)), "Query returned no rows");
  EXPECT_EQ(scalar(raw(), "SELECT (SELECT count(*) FROM immutable_recipe_commands) + "
                          "(SELECT count(*) FROM immutable_recipe_variables) + "
                          "(SELECT count(*) FROM user_recipe_overrides)"),
            "0");
}

// ---- recipe reads and the merge -----------------------------------------------------------

class RecipeReadTest : public StoreTest {
 protected:
  void SetUp() override {
    exec(raw(),
         "INSERT INTO immutable_recipes (id, title, technology, description, sort_order, is_favorite, created_at, "
         "updated_at) VALUES "
         "('r1', 'Beta', 'git', 'base desc', 1, 1, 'c1', 'u1'), "
         "('r2', 'Alpha', NULL, NULL, 1, 0, 'c2', 'u2'), "
         "('r3', 'Gamma', NULL, NULL, 5, 0, 'c3', 'u3');"
         "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, shell, working_directory, order_index) "
         "VALUES ('c-late', 'r1', 'second', 'sh', NULL, 2), ('c-early', 'r1', 'first', 'sh', '/w', 1), "
         "('c-r2', 'r2', 'only', 'sh', NULL, 0), ('c-r3', 'r3', 'base of r3', 'sh', NULL, 0);"
         "INSERT INTO immutable_recipe_variables (id, recipe_id, name, label, var_type, default_value, options, "
         "required, sort_order) VALUES ('v1', 'r1', 'b', NULL, 'text', NULL, 'not json', 2, 1), "
         "('v0', 'r1', 'a', 'A', 'text', 'x', NULL, 0, 0), ('v-r3', 'r3', 'base_var', NULL, 'text', NULL, NULL, 0, 0);");
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    auto list = store().get_recipes();
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& r : *list) out.push_back(r.title);
    }
    return out;
  }
};

TEST_F(RecipeReadTest, WithoutOverridesEveryFieldAndListComesFromTheBaseRows) {
  auto list = store().get_recipes();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const Recipe& beta = (*list)[1];
  EXPECT_EQ(beta.id, "r1");
  EXPECT_EQ(beta.technology, "git");
  EXPECT_TRUE(beta.is_favorite) << "2 reads as true";
  EXPECT_EQ(beta.updated_at, "u1");
  ASSERT_EQ(beta.commands.size(), 2u);
  EXPECT_EQ(beta.commands[0], (RecipeCommand{"c-early", "r1", "first", "sh", "/w", 1}));
  EXPECT_EQ(beta.commands[1].id, "c-late");
  ASSERT_EQ(beta.variables.size(), 2u);
  EXPECT_EQ(beta.variables[0], (RecipeVariable{"v0", "r1", "a", "A", "text", "x", std::nullopt, false, 0}));
  EXPECT_EQ(beta.variables[1].options, "not json");
  EXPECT_TRUE(beta.variables[1].required);

  auto single = store().get_recipe("r1");
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(*single, beta);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(error_of(store().get_recipe("nope")), "Query returned no rows");
}

TEST_F(RecipeReadTest, OverrideValuesWinWhereTheyAreNotNull) {
  exec(raw(),
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, title, is_favorite, sort_order, updated_at) "
       "VALUES ('o1', 'r1', 'Zulu', 0, NULL, 'u-over'), ('o3', 'r3', NULL, NULL, 0, NULL)");
  auto r1 = store().get_recipe("r1");
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r1->title, "Zulu");
  EXPECT_FALSE(r1->is_favorite) << "an override 0 beats a base 1";
  EXPECT_EQ(r1->technology, "git");
  EXPECT_EQ(r1->created_at, "c1");
  EXPECT_EQ(r1->updated_at, "u-over");
  EXPECT_EQ(r1->commands.size(), 2u) << "NULL override lists keep the base rows";

  auto r3 = store().get_recipe("r3");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->title, "Gamma");
  EXPECT_EQ(r3->updated_at, "u3");
  EXPECT_EQ(r3->sort_order, 0);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Alpha", "Zulu"}))
      << "effective sort order first, then effective title";
}

TEST_F(RecipeReadTest, OverrideListsReplaceTheBaseRowsOneListAtATime) {
  exec(raw(),
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_commands_json, "
       "override_variables_json) VALUES "
       "('o1', 'r1', '[{\"id\":\"j2\",\"recipe_id\":\"elsewhere\",\"command_text\":\"json b\",\"shell\":\"sh\","
       "\"order_index\":5},[\"j1\",\"r1\",\"json a\",\"sh\",null,1]]', NULL), "
       "('o3', 'r3', NULL, '[]')");
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "get_recipe" : "get_recipes");
    Recipe r1;
    Recipe r3;
    if (single) {
      r1 = *store().get_recipe("r1");
      r3 = *store().get_recipe("r3");
    } else {
      auto list = *store().get_recipes();
      r1 = list[1];
      r3 = list[2];
    }
    ASSERT_EQ(r1.commands.size(), 2u);
    EXPECT_EQ(r1.commands[0].command_text, "json b") << "array order, not sorted";
    EXPECT_EQ(r1.commands[0].recipe_id, "elsewhere") << "taken as the JSON holds it";
    EXPECT_EQ(r1.commands[1].order_index, 1);
    EXPECT_EQ(r1.variables.size(), 2u) << "variables still from base rows";
    EXPECT_EQ(r3.commands.size(), 1u);
    EXPECT_TRUE(r3.variables.empty()) << "an empty list is a list: no fallback";
  }
}

TEST_F(RecipeReadTest, UnreadableOverrideListIsEmptyInTheListAndAnErrorForOneRecipe) {
  exec(raw(),
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_commands_json, "
       "override_variables_json) VALUES ('o1', 'r1', 'null', '{'), ('o2', 'r2', NULL, "
       "'[{\"id\":\"v\",\"recipe_id\":\"r2\",\"name\":\"n\",\"var_type\":\"t\",\"required\":1,\"sort_order\":0}]')");
  auto list = store().get_recipes();
  ASSERT_TRUE(list) << list.error();
  const Recipe& alpha = (*list)[0];
  const Recipe& beta = (*list)[1];
  EXPECT_TRUE(beta.commands.empty());
  EXPECT_TRUE(beta.variables.empty());
  EXPECT_EQ(alpha.commands.size(), 1u);
  EXPECT_TRUE(alpha.variables.empty());

  // Running a recipe whose replacement commands cannot be read must not fall
  // back to the commands the user replaced.
  EXPECT_EQ(error_of(store().get_recipe("r1")),
            "Cannot read the override commands of recipe 'r1': invalid type: null, expected a list");
  EXPECT_EQ(error_of(store().get_recipe("r2")),
            "Cannot read the override variables of recipe 'r2': invalid type: integer, expected a boolean for "
            "field `required` in element 0");

  // An update replaces the unreadable lists, so it must still go through.
  auto repaired = store().update_recipe("r1", recipe("Beta", {command("fixed")}));
  ASSERT_TRUE(repaired) << repaired.error();
  ASSERT_EQ(repaired->commands.size(), 1u);
  EXPECT_EQ(repaired->commands[0].command_text, "fixed");
}

TEST_F(RecipeReadTest, ReadFailuresNameTheColumnAndFailTheWholeList) {
  struct Case {
    const char* plant;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"UPDATE immutable_recipes SET title = NULL WHERE id = 'r3'", "Invalid column type Null at index: 3, name: title"},
      {"UPDATE immutable_recipes SET title = CAST(X'4142FF' AS TEXT) WHERE id = 'r3'",
       "Conversion error from type Text at index: 3, invalid utf-8 sequence of 1 bytes from index 2"},
      {"UPDATE immutable_recipes SET sort_order = 4294967296 WHERE id = 'r3'", "Integer 4294967296 out of range at index 10"},
      {"UPDATE immutable_recipe_commands SET shell = NULL WHERE id = 'c-r3'",
       "Invalid column type Null at index: 3, name: shell"},
      {"UPDATE immutable_recipe_variables SET required = 'yes' WHERE id = 'v-r3'",
       "Invalid column type Text at index: 7, name: required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    exec(raw(), "SAVEPOINT plant");
    exec(raw(), c.plant);
    EXPECT_EQ(error_of(store().get_recipes()), c.expected);
    exec(raw(), "ROLLBACK TO plant; RELEASE plant");
  }
  // In the single-recipe statements the command and variable columns sit one
  // place earlier (no recipe_id).
  exec(raw(), "UPDATE immutable_recipe_commands SET shell = NULL WHERE id = 'c-r3'");
  EXPECT_EQ(error_of(store().get_recipe("r3")), "Invalid column type Null at index: 2, name: shell");
}

// The list reads a row's id before its override lists, the single-recipe
// read after them: where both are unreadable, each names the one it met first.
TEST_F(StoreTest, ListAndSingleRecipeReadsMeetARowsColumnsInTheirOwnOrder) {
  exec(raw(),
       "INSERT INTO immutable_recipes (id, title) VALUES (CAST(X'FF' AS TEXT), 't');"
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_variables_json) "
       "VALUES ('o', CAST(X'FF' AS TEXT), CAST(X'5BFE' AS TEXT))");
  EXPECT_EQ(error_of(store().get_recipes()),
            "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(error_of(store().get_recipe("\xFF")),
            "Conversion error from type Text at index: 14, invalid utf-8 sequence of 1 bytes from index 1");
}

TEST_F(RecipeReadTest, ManyRecipesReadInChunksBelowTheParameterLimit) {
  for (int i = 0; i < 5; ++i) {
    auto created = store().create_recipe(recipe("bulk " + std::to_string(i), {command("cmd " + std::to_string(i))},
                                                {variable("v" + std::to_string(i))}));
    ASSERT_TRUE(created) << created.error();
  }
  sqlite3_limit(raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 2);
  auto list = store().get_recipes();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 8u);
  for (const auto& r : *list) {
    auto single = store().get_recipe(r.id);
    ASSERT_TRUE(single);
    EXPECT_EQ(r, *single) << r.title;
    EXPECT_FALSE(r.commands.empty()) << r.title;
  }
}

TEST(RecipeStatements, CompileErrorsQuoteTheWholeStatement) {
  test_db::FixtureStore fixture;
  exec(fixture.raw, "ALTER TABLE user_recipe_overrides DROP COLUMN override_variables_json");
  exec(fixture.raw, "INSERT INTO immutable_recipes (id, title) VALUES ('r', 't')");
  // The error is "{message} in {statement} at offset {n}".
  auto statement_in = [](const std::string& error) {
    const std::string head = "no such column: u.override_variables_json in ";
    EXPECT_EQ(error.rfind(head, 0), 0u) << error;
    const auto tail = error.rfind(" at offset ");
    EXPECT_NE(tail, std::string::npos) << error;
    return error.substr(head.size(), tail - head.size());
  };
  const std::string list_sql = statement_in(error_of(fixture.store->get_recipes()));
  EXPECT_EQ(list_sql.size(), 1010u);
  EXPECT_EQ(std::count(list_sql.begin(), list_sql.end(), '\n'), 16);
  EXPECT_EQ(list_sql.rfind("SELECT \n                i.id, i.plugin_id, i.collection_id, \n", 0), 0u);

  const std::string one_sql = statement_in(error_of(fixture.store->get_recipe("r")));
  EXPECT_EQ(one_sql.size(), 894u);
  EXPECT_EQ(std::count(one_sql.begin(), one_sql.end(), '\n'), 18);
  EXPECT_EQ(one_sql.substr(one_sql.size() - 20), "WHERE i.id = ?1\n    ");
}

// ---- the scan a search makes ---------------------------------------------------------------

// A search over the store's scan, or over get_recipes' whole list (the
// interface's default scan): the error, or each summary as
// "title=command,command" joined by " | ", with the whole JSON in `json`.
std::string search(SqliteStorage& store, bool whole_list, std::string_view query, std::string& json) {
  const std::string folded = text::to_lower(query);
  struct Visitor final : RecipeVisitor {
    explicit Visitor(std::string_view folded) : search(folded) {}
    bool visit(const RecipeSearchFields& recipe) override { return search.offer(recipe); }
    RecipeSearch search;
  } visitor(folded);
  auto scanned = whole_list ? store.Storage::scan_recipes(visitor) : store.scan_recipes(visitor);
  if (!scanned) return json = scanned.error();
  json::Json all = json::Json::array();
  std::string shown;
  for (json::Json& summary : visitor.search.take_summaries()) {
    if (!shown.empty()) shown += " | ";
    shown += summary["title"].get<std::string>() + "=";
    for (std::size_t i = 0; i < summary["commands"].size(); ++i) {
      shown += (i > 0 ? "," : "") + summary["commands"][i].get<std::string>();
    }
    all.push_back(std::move(summary));
  }
  json = all.dump();
  return shown;
}

// 30 recipes "m00" to "m29", in that order, each with one command and one
// variable.
std::string thirty_matches() {
  std::string sql;
  for (int i = 0; i < 30; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "%02d", i);
    sql += std::string("INSERT INTO immutable_recipes (id, title) VALUES ('m") + n + "', 'm" + n + "');" +
           "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text) VALUES ('c" + n + "', 'm" + n +
           "', 'echo " + n + "');" + "INSERT INTO immutable_recipe_variables (id, recipe_id, name) VALUES ('v" + n +
           "', 'm" + n + "', 'x');";
  }
  return sql;
}

TEST(SearchScan, FindsWhatTheSearchOverTheWholeListFinds) {
  struct Case {
    const char* name;
    std::string plant;
    const char* query;
    std::string expected;  // the summaries as `search` shows them, or the error
    int id_limit = 0;      // when set, the engine's limit on parameters
  };
  std::string first_25;
  for (int i = 0; i < 25; ++i) first_25 += (i > 0 ? " | m" : "m") + std::string(i < 10 ? "0" : "") + std::to_string(i) + "=echo " + (i < 10 ? "0" : "") + std::to_string(i);
  const std::string kilim =
      "INSERT INTO immutable_recipes (id, title) VALUES ('k', 'K\u0130L\u0130M'), ('u', '\u00DCnd');"
      "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, order_index) VALUES "
      "('k0', 'k', 'LS -A', 0), ('u0', 'u', 'x', 0);";
  const std::vector<Case> cases = {
      {"all 30 readable", thirty_matches(), "M", first_25},
      {"a damaged command row after the 25th match",
       thirty_matches() + "UPDATE immutable_recipe_commands SET shell = NULL WHERE id = 'c29'", "m",
       "Invalid column type Null at index: 3, name: shell"},
      {"a damaged variable row after the 25th match",
       thirty_matches() + "UPDATE immutable_recipe_variables SET required = 'yes' WHERE id = 'v29'", "m",
       "Invalid column type Text at index: 7, name: required"},
      {"a damaged recipe row after the 25th match",
       thirty_matches() + "UPDATE immutable_recipes SET created_at = NULL WHERE id = 'm29'", "m",
       "Invalid column type Null at index: 11, name: created_at"},
      {"override commands that do not parse leave the recipe none",
       "INSERT INTO immutable_recipes (id, title) VALUES ('o', 'odd one'), ('p', 'plain');"
       "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text) VALUES ('o0', 'o', 'needle'), "
       "('p0', 'p', 'needle');"
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_commands_json) VALUES ('x', 'o', '{')",
       "", "odd one= | plain=needle"},
      {"override commands that do not parse are not searched",
       "INSERT INTO immutable_recipes (id, title) VALUES ('o', 'odd one');"
       "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text) VALUES ('o0', 'o', 'needle');"
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_commands_json) VALUES ('x', 'o', '{')",
       "needle", ""},
      {"readable override commands stand for the base rows",
       "INSERT INTO immutable_recipes (id, title) VALUES ('o', 'odd one');"
       "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text) VALUES ('o0', 'o', 'base');"
       "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, override_commands_json) VALUES ('x', 'o', "
       "'[{\"id\":\"j\",\"recipe_id\":\"o\",\"command_text\":\"from json\",\"shell\":\"sh\",\"order_index\":0}]')",
       "FROM JSON", "odd one=from json"},
      {"a recipe with no commands ends its search text with the separator",
       "INSERT INTO immutable_recipes (id, title, description) VALUES ('b', 'bare', 'tail'), ('c', 'cmd', 'tail');"
       "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text) VALUES ('c0', 'c', 'run');",
       "tail ", "bare= | cmd=run"},
      {"a recipe with no commands has nothing after the separator",
       "INSERT INTO immutable_recipes (id, title, description) VALUES ('b', 'bare', 'tail')", "tail  ", ""},
      {"lower-case longer than the text, across two fields", kilim, "\u0130M  LS", "K\u0130L\u0130M=LS -A"},
      {"lower-case longer than the text, then a shorter text", kilim, "ls -a", "K\u0130L\u0130M=LS -A"},
      {"commands in order_index order through chunks of two ids",
       "INSERT INTO immutable_recipes (id, title, sort_order) VALUES ('r1', 'one', 1), ('r2', 'two', 2), "
       "('r3', 'three', 3), ('r4', 'four', 4), ('r5', 'five', 5);"
       "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, order_index) VALUES "
       "('a', 'r1', 'r1 third', 9), ('b', 'r1', 'r1 first', -1), ('c', 'r1', 'r1 second', 0), "
       "('d', 'r2', 'r2 first', 0), ('e', 'r3', 'r3 second', 2), ('f', 'r3', 'r3 first', 1), "
       "('g', 'r5', 'r5 first', 3), ('h', 'r4', 'r4 first', 0), ('i', 'r5', 'r5 second', 4)",
       "", "one=r1 first,r1 second,r1 third | two=r2 first | three=r3 first,r3 second | four=r4 first | "
       "five=r5 first,r5 second", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_db::FixtureStore fixture;
    exec(fixture.raw, c.plant);
    if (c.id_limit > 0) sqlite3_limit(fixture.raw, SQLITE_LIMIT_VARIABLE_NUMBER, c.id_limit);
    std::string scanned_json;
    std::string listed_json;
    EXPECT_EQ(search(*fixture.store, false, c.query, scanned_json), c.expected);
    EXPECT_EQ(search(*fixture.store, true, c.query, listed_json), c.expected);
    EXPECT_EQ(scanned_json, listed_json);
  }
}

// ---- workflows ------------------------------------------------------------------------------

TEST_F(StoreTest, CreateWorkflowFillsStepDefaultsAndOrdersByIndex) {
  auto s1 = step("", "echo one");
  auto s2 = step("   ", "echo two");
  s2.working_directory = "   ";
  s2.order_index = 5;
  auto s3 = step(" build ", " make ");
  s3.working_directory = " /src ";
  s3.shell = "";
  s3.on_failure = "retry";
  s3.retry_count = 3;
  s3.condition = "on_success";
  s3.timeout_ms = 9000000000;
  s3.order_index = 1;
  auto payload = workflow("  Deploy  ", {s1, s2, s3});
  payload.description = "  spaced  ";

  auto created = store().create_workflow(payload);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->name, "Deploy");
  EXPECT_EQ(created->description, "  spaced  ");
  EXPECT_TRUE(is_clock_time(created->created_at)) << created->created_at;
  EXPECT_EQ(created->updated_at, created->created_at);

  ASSERT_EQ(created->steps.size(), 3u);
  const auto& first = created->steps[0];
  EXPECT_EQ(first.workflow_id, created->id);
  EXPECT_EQ(first.name, "Step 1");
  EXPECT_EQ(first.shell, "default");
  EXPECT_EQ(first.working_directory, std::nullopt);
  EXPECT_EQ(first.on_failure, "abort");
  EXPECT_EQ(first.retry_count, 0);
  EXPECT_EQ(first.condition, "always");
  EXPECT_EQ(first.timeout_ms, std::nullopt);
  EXPECT_EQ(first.order_index, 0);
  const auto& build = created->steps[1];
  EXPECT_EQ(build.name, "build");
  EXPECT_EQ(build.command_text, " make ");
  EXPECT_EQ(build.shell, "");
  EXPECT_EQ(build.working_directory, " /src ");
  EXPECT_EQ(build.on_failure, "retry");
  EXPECT_EQ(build.retry_count, 3);
  EXPECT_EQ(build.condition, "on_success");
  EXPECT_EQ(build.timeout_ms, 9000000000);
  const auto& second = created->steps[2];
  EXPECT_EQ(second.name, "Step 2");
  EXPECT_EQ(second.working_directory, std::nullopt);
  EXPECT_EQ(second.order_index, 5);

  auto read = store().get_workflow(created->id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *created);
}

TEST_F(StoreTest, CreateWorkflowRollsBackWhenAStepInsertFails) {
  exec(raw(),
       "CREATE TRIGGER refuse BEFORE INSERT ON workflow_steps WHEN NEW.command_text = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'step refused'); END");
  auto created = store().create_workflow(workflow("w", {step("", "ok"), step("", "ok"), step("", "bad")}));
  EXPECT_EQ(error_of(created), "step refused");
  EXPECT_EQ(scalar(raw(), "SELECT (SELECT count(*) FROM workflows) + (SELECT count(*) FROM workflow_steps)"), "0");
  EXPECT_TRUE(sqlite3_get_autocommit(raw()));
}

TEST_F(StoreTest, UpdateWorkflowReplacesEverythingButCreatedAt) {
  auto created = store().create_workflow(workflow("w", {step("a", "one"), step("b", "two")}));
  ASSERT_TRUE(created);
  exec(raw(), "UPDATE workflows SET created_at = '2000-01-01T00:00:00+00:00', updated_at = 'old'");

  auto updated = store().update_workflow(created->id, workflow(" w2 ", {step("c", "three")}));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "w2");
  EXPECT_EQ(updated->description, std::nullopt);
  EXPECT_EQ(updated->created_at, "2000-01-01T00:00:00+00:00");
  EXPECT_TRUE(is_clock_time(updated->updated_at)) << updated->updated_at;
  ASSERT_EQ(updated->steps.size(), 1u);
  EXPECT_EQ(updated->steps[0].command_text, "three");
  EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM workflow_steps WHERE id IN ('" + created->steps[0].id + "', '" +
                              created->steps[1].id + "')"),
            "0");
  EXPECT_EQ(*store().get_workflow(created->id), *updated);

  auto emptied = store().update_workflow(created->id, workflow("w3", {}));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->steps.empty());
  EXPECT_TRUE(store().get_workflow(created->id)->steps.empty());
}

TEST_F(StoreTest, UpdateWorkflowFailuresChangeNothing) {
  auto created = store().create_workflow(workflow("w", {step("a", "one")}));
  ASSERT_TRUE(created);
  exec(raw(), "PRAGMA foreign_keys = OFF;"
              "INSERT INTO workflow_steps (id, workflow_id, name, command_text, shell, on_failure, retry_count, "
              "condition, order_index) VALUES ('stray', ' W ', 'n', 'c', 'sh', 'abort', 0, 'always', 0);"
              "PRAGMA foreign_keys = ON;");

  EXPECT_EQ(error_of(store().update_workflow(" W ", workflow("x", {}))), "No workflow with id ' W '");
  EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM workflow_steps WHERE id = 'stray'"), "1");

  exec(raw(),
       "CREATE TRIGGER refuse BEFORE INSERT ON workflow_steps WHEN NEW.command_text = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'step refused'); END");
  EXPECT_EQ(error_of(store().update_workflow(created->id, workflow("renamed", {step("", "fine"), step("", "bad")}))),
            "step refused");
  auto kept = store().get_workflow(created->id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *created);
}

TEST_F(StoreTest, WorkflowReadsAndDeletes) {
  EXPECT_EQ(error_of(store().get_workflow("No Such")), "No workflow with id 'No Such'");
  auto older = store().create_workflow(workflow("older", {step("", "a")}));
  auto newer = store().create_workflow(workflow("newer", {step("", "b"), step("", "c")}));
  ASSERT_TRUE(older && newer);
  exec(raw(), "UPDATE workflows SET updated_at = '2020-01-01T00:00:00+00:00' WHERE name = 'older';"
              "UPDATE workflows SET updated_at = '2024-01-01T00:00:00+00:00' WHERE name = 'newer'");
  auto list = store().get_workflows();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "newer");
  EXPECT_EQ((*list)[0].steps.size(), 2u);
  EXPECT_EQ((*list)[1].name, "older");

  exec(raw(), "UPDATE workflow_steps SET retry_count = 'x' WHERE command_text = 'a'");
  EXPECT_EQ(error_of(store().get_workflows()), "Invalid column type Text at index: 7, name: retry_count");

  ASSERT_TRUE(store().delete_workflow(older->id));
  ASSERT_TRUE(store().delete_workflow(older->id));
  EXPECT_EQ(error_of(store().get_workflow(older->id)), "No workflow with id '" + older->id + "'");
  EXPECT_EQ(store().get_workflows()->size(), 1u);
}

TEST(WorkflowDeleteWithoutCascade, AFailedWorkflowDeleteKeepsItsSteps) {
  test_db::FixtureStore fixture;
  Storage& s = *fixture.store;
  auto created = s.create_workflow(workflow("w", {step("", "a"), step("", "b")}));
  ASSERT_TRUE(created);
  exec(fixture.raw, "CREATE TRIGGER keep BEFORE DELETE ON workflows BEGIN SELECT RAISE(ABORT, 'workflow kept'); END");
  EXPECT_EQ(error_of(s.delete_workflow(created->id)), "workflow kept");
  auto kept = s.get_workflow(created->id);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->steps.size(), 2u);
  EXPECT_TRUE(sqlite3_get_autocommit(fixture.raw));
}

// ---- execution history ---------------------------------------------------------------------

TEST_F(StoreTest, LoggedExecutionReadsBackEqual) {
  ExecutionHistory full = execution("run-1", "2026-01-01T10:00:00Z", "r1");
  full.recipe_command_id = "c1";
  full.finished_at = "2026-01-01T10:00:01Z";
  full.duration_ms = 1234567890123;
  full.exit_code = -1;
  full.output = "out\n";
  full.error_output = "";
  ASSERT_TRUE(store().log_execution(full));
  EXPECT_EQ(value(store().get_execution("run-1")), full);

  ExecutionHistory bare = execution("run-2", "2026-01-01T09:00:00Z");
  ASSERT_TRUE(store().log_execution(bare));
  EXPECT_EQ(value(store().get_execution("run-2")), bare);

  EXPECT_EQ(error_of(store().log_execution(bare)), "UNIQUE constraint failed: execution_history.id");
  EXPECT_EQ(error_of(store().get_execution("Run-1")), "No execution with id 'Run-1'");

  exec(raw(), "UPDATE execution_history SET exit_code = 3000000000 WHERE id = 'run-2'");
  EXPECT_EQ(error_of(store().get_execution("run-2")), "Integer 3000000000 out of range at index 8");
  exec(raw(), "UPDATE execution_history SET exit_code = NULL, status = NULL WHERE id = 'run-2'");
  EXPECT_EQ(error_of(store().get_recent_executions(10)), "Invalid column type Null at index: 11, name: status");
}

TEST_F(StoreTest, RecentExecutionsClampTheLimitAndComeNewestFirst) {
  exec(raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
              "INSERT INTO execution_history (id, command_text, shell, started_at, status) "
              "SELECT 'e' || i, 'c', 'sh', printf('2026-01-01T00:%04d', i), 'done' FROM n");
  struct Case {
    std::int64_t limit;
    std::size_t expected;
  };
  const std::vector<Case> cases = {{0, 1},     {-5, 1},    {INT64_MIN, 1}, {1, 1},        {2, 2},
                                   {199, 199}, {200, 200}, {201, 200},     {INT64_MAX, 200}};
  for (const auto& c : cases) {
    auto list = store().get_recent_executions(c.limit);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), c.expected) << c.limit;
    EXPECT_EQ(list->front().id, "e210") << c.limit;
  }
  auto two = *store().get_recent_executions(2);
  EXPECT_EQ(two[1].id, "e209");
}

TEST_F(StoreTest, ExecutionHistoryOfOneRecipeIsCappedAtTheNewestHundred) {
  exec(raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
              "INSERT INTO execution_history (id, recipe_id, command_text, shell, started_at, status) "
              "SELECT 'e' || i, 'r1', 'c', 'sh', printf('t%03d', i), 'done' FROM n;"
              "INSERT INTO execution_history (id, recipe_id, command_text, shell, started_at, status) "
              "VALUES ('other', 'r2', 'c', 'sh', 't999', 'done')");
  auto list = store().get_execution_history("r1");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().started_at, "t150");
  EXPECT_EQ(list->back().started_at, "t051");
  auto none = store().get_execution_history("nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tarnwick
