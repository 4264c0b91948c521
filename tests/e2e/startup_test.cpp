// Start-up of the binary: which database path it takes, what it writes to
// standard error and with which status it ends.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnwick::e2e {
namespace {

// Replaces every "{dir}" with the test's directory.
std::string in_dir(std::string text, const std::filesystem::path& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  return text;
}

TEST(StartUp, DatabasePathStatusAndStandardError) {
  constexpr std::string_view usage =
      "tarnwick_mcp: missing database path. Usage: tarnwick_mcp <path-to-tarnwick.db>\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_db;
    int status;
    std::string stderr_text;
    // A file that start-up must have created in the test's directory.
    std::optional<std::string> created;
  } const cases[] = {
      {{"a.db", "--db", "b.db"}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: a.db)\n", "a.db"},
      {{"-v", "--db", "b.db", "a.db"}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: b.db)\n", "b.db"},
      {{"--db", "-x"}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: -x)\n", "-x"},
      {{"--db=--db=c.db"}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: c.db)\n", "c.db"},
      {{"--db"}, "{dir}/t.db", 0, "tarnwick_mcp 2.4.0 ready (db: {dir}/t.db)\n", "t.db"},
      {{"--db"}, std::nullopt, 2, std::string(usage), std::nullopt},
      {{"--help"}, std::nullopt, 2, std::string(usage), std::nullopt},
      {{}, "   ", 2, std::string(usage), std::nullopt},
      {{}, "t\xFF.db", 2, std::string(usage), std::nullopt},
      {{}, " t.db ", 0, "tarnwick_mcp 2.4.0 ready (db:  t.db )\n", " t.db "},
      {{"arg.db"}, "env.db", 0, "tarnwick_mcp 2.4.0 ready (db: arg.db)\n", "arg.db"},
      {{"--db="}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: )\n", std::nullopt},
      {{":memory:"}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: :memory:)\n", std::nullopt},
      {{"file:{dir}/u.db?mode=rwc"}, std::nullopt, 0, "tarnwick_mcp 2.4.0 ready (db: file:{dir}/u.db?mode=rwc)\n",
       "u.db"},
      {{"{dir}/missing/t.db"}, std::nullopt, 1,
       "tarnwick_mcp: failed to open database at {dir}/missing/t.db: unable to open database file: "
       "{dir}/missing/t.db\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerOptions options{.args = {}, .env = {}, .cwd = dir.path()};
    for (const auto& a : c.args) options.args.push_back(in_dir(a, dir.path()));
    if (c.env_db) options.env.emplace_back("TARNWICK_DB", in_dir(*c.env_db, dir.path()));
    Server server(options);
    std::string label = testing::PrintToString(c.args) + " TARNWICK_DB=" + c.env_db.value_or("(unset)");
    EXPECT_EQ(server.wait(), c.status) << label;
    EXPECT_EQ(server.stderr_text(), in_dir(c.stderr_text, dir.path())) << label;
    EXPECT_EQ(server.pending_stdout(), "") << label;
    if (c.created) {
      EXPECT_TRUE(std::filesystem::is_regular_file(dir / *c.created)) << label;
    }
  }
}

TEST(StartUp, FileThatIsNotADatabaseStillServes) {
  TempDir dir;
  std::ofstream(dir / "junk.db") << "this is not an SQLite database, just text that is long enough\n";
  Server server = Server::on_database(dir / "junk.db");
  EXPECT_EQ(server.request("ping").dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(server.wait(), 0);
}

// The user's execution policy is read from settings.json beside the database,
// whichever way the database path is written.
TEST(StartUp, SettingsBesideTheDatabaseApply) {
  TempDir data, elsewhere;
  std::ofstream(data / "settings.json") << R"({"storage_mode":"local","blocked_commands":"echo"})";
  create_database(data.path());
  const std::string db = (data / "tarnwick.db").string();
  const Json blocked = {{"error", "Security Violation: Command blocked by custom security policy (matched pattern: 'echo')."}};
  struct Case {
    std::string path;
    std::filesystem::path cwd;
    bool blocked;
  } const cases[] = {
      {db, elsewhere.path(), true},
      {"tarnwick.db", data.path(), true},
      {"file:" + db, elsewhere.path(), true},
      {"file://" + db + "?mode=rw", elsewhere.path(), true},
      {"file://localhost" + db + "#x", elsewhere.path(), true},
      {(elsewhere / "other.db").string(), data.path(), false},
  };
  for (const auto& c : cases) {
    Server server(ServerOptions{.args = {c.path}, .env = {}, .cwd = c.cwd});
    ToolResult result = server.call_tool("run_command", {{"command", "echo hi"}});
    if (c.blocked) {
      EXPECT_EQ(result.value, blocked) << c.path;
    } else {
      EXPECT_EQ(result.value, Json({{"exit_code", 0}, {"stdout", "hi\n"}, {"stderr", ""}})) << c.path;
    }
    EXPECT_EQ(server.wait(), 0) << c.path;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
