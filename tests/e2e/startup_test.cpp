// Start-up of the binary: which database path it takes, what it writes to
// standard error and with which status it ends.
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

// Replaces every "{dir}" with the test's directory.
std::string in_dir(std::string text, const std::filesystem::path& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  return text;
}

TEST(StartUp, DatabasePathStatusAndStandardError) {
  constexpr std::string_view usage = "tarnwick_mcp: missing database path. Usage: tarnwick_mcp <path-to-tarnwick.db>\n";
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
      {{}, std::nullopt, 2, std::string(usage), std::nullopt},
      {{"--db"}, std::nullopt, 2, std::string(usage), std::nullopt},
      {{"--db"}, " \t ", 2, std::string(usage), std::nullopt},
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

// Where the server's descriptor `fd` leads, as /proc shows it.
std::string target_of(pid_t pid, int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

// A host may start the server with a standard stream closed. Nothing the
// server opens for itself takes that place: it reads no input of its own
// making, writes nothing meant for standard error into a file, and with its
// input closed ends at once, as at the end of input.
TEST(StartUp, AClosedStandardStreamIsNeitherReadNorWrittenAsAnother) {
  struct Case {
    std::vector<int> closed;
    bool serves;  // with its input open, it serves and stores writes
  } const cases[] = {
      {{0}, false},
      {{1}, true},
      {{2}, true},
      {{0, 1}, false},
  };
  for (const Case& c : cases) {
    const std::string label = "closed: " + testing::PrintToString(c.closed);
    const auto closed = [&c](int fd) { return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end(); };
    TempDir dir;
    const std::filesystem::path db = create_database(dir.path());
    Server server(ServerOptions{.args = {db.string()}, .env = {}, .cwd = dir.path(), .closed_streams = c.closed});
    if (c.serves) {
      // The ready line, or the answers, show that start-up is over.
      if (!closed(2)) {
        ASSERT_TRUE(server.wait_until_ready()) << label;
      }
      const Json create = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                           {"params", {{"name", "create_recipe"},
                                       {"arguments", {{"title", "kept"}, {"commands", {{{"command_text", "ls"}}}}}}}}};
      const Json run = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                        {"params", {{"name", "run_command"}, {"arguments", {{"command", "echo hi; echo oops >&2"}}}}}};
      ASSERT_TRUE(server.send(create.dump())) << label;
      ASSERT_TRUE(server.send(run.dump())) << label;
      if (!closed(1)) {
        EXPECT_TRUE(parse_line(server.read_line().value_or(""))["result"]["isError"] == false) << label;
        EXPECT_EQ(parse_line(server.read_line().value_or(""))["result"]["content"][0]["text"],
                  R"({"exit_code":0,"stdout":"hi\n","stderr":"oops\n"})")
            << label;
      }
      for (const int fd : c.closed) EXPECT_EQ(target_of(server.pid(), fd), "/dev/null") << label << ", fd " << fd;
    }
    EXPECT_EQ(server.wait(), 0) << label;
    EXPECT_EQ(server.pending_stdout(), "") << label;
    EXPECT_EQ(server.stderr_text(), closed(2) ? "" : "tarnwick_mcp 2.4.0 ready (db: " + db.string() + ")\n") << label;
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM immutable_recipes WHERE title = 'kept'"), c.serves ? "1" : "0")
        << label;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
