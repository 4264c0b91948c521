// scripts/run.sh as a client entry runs it: in a directory of its own, with
// the database named by an argument, by TARNWICK_DB or by neither. The
// script serves the database the server itself would choose, and gives a
// database without tables (a missing or empty file) the application's
// tables. A start with nothing to build writes to standard error only the
// server's ready line. A path that names no file is refused before any
// server starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "test_db.hpp"

namespace tarnwick::e2e {
namespace {

// What tarnwick_prepare_db, and run.sh after it, say of a path that names
// no file.
std::string temporary_message(std::string_view path) {
  return "tarnwick_prepare_db: " + std::string(path) + " names a temporary database, not a file: nothing to prepare\n";
}
const std::string kEmptyPath = temporary_message("an empty path");
const std::string kMemory = temporary_message(":memory:");

struct ScriptCase {
  const char* what;
  std::vector<std::string> args;
  std::optional<std::string> env_db;  // relative to the directory
  const char* empty_file;             // a 0-byte file made first, or nullptr
  const char* served;                 // the path in the ready line, relative
  const char* subdir = nullptr;       // a directory made first, holding `served`
};

// One test for every case: each may start a release build, and two builds
// of the same directory must not run side by side.
TEST(RunScriptTest, ServesTheDatabaseTheServerWouldChooseOrRefusesOneThatNamesNoFile) {
  const ScriptCase cases[] = {
      {"TARNWICK_DB alone", {}, "env.db", nullptr, "env.db"},
      {"an argument beats TARNWICK_DB", {"arg.db"}, "env.db", nullptr, "arg.db"},
      {"--db beats TARNWICK_DB", {"--db", "flag.db"}, "env.db", nullptr, "flag.db"},
      {"neither: ./tarnwick.db", {}, std::nullopt, nullptr, "./tarnwick.db"},
      {"options only: ./tarnwick.db", {"--verbose"}, std::nullopt, nullptr, "./tarnwick.db"},
      {"an empty file", {"empty.db"}, std::nullopt, "empty.db", "empty.db"},
      {"an empty file by TARNWICK_DB", {}, "empty.db", "empty.db", "empty.db"},
      // A shell's command substitution would drop the newline.
      {"a directory whose name ends in a newline", {}, "d\n/x.db", nullptr, "d\n/x.db", "d\n"},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.subdir != nullptr) std::filesystem::create_directory(dir / c.subdir);
    if (c.empty_file != nullptr) std::ofstream(dir / c.empty_file).flush();
    ServerOptions options{.args = c.args, .env = {}, .cwd = dir.path(), .launcher = {"/bin/bash", TARNWICK_RUN_SH}};
    // An absolute path, as a client entry gives it.
    if (c.env_db) options.env.emplace_back("TARNWICK_DB", (dir / *c.env_db).string());
    const std::string served = c.env_db && c.args.empty() ? (dir / c.served).string() : c.served;

    Server server(std::move(options));
    // The first start may build the release binary.
    ASSERT_TRUE(server.wait_until_ready(std::chrono::minutes(4)));
    const std::string ready = "tarnwick_mcp 2.4.0 ready (db: " + served + ")\n";
    if (&c == &cases[0]) {
      EXPECT_NE(server.stderr_text().find(ready), std::string::npos) << server.stderr_text();
    } else {
      // Nothing left to install or build: the server's line alone, with no
      // word of the database that was prepared or of the build.
      EXPECT_EQ(server.stderr_text(), ready);
    }
    // A store without the application's tables fails every store call.
    const ToolResult search = server.call_tool("search_recipes", {{"query", "x"}});
    EXPECT_FALSE(search.is_error) << search.value.dump();
    EXPECT_EQ(search.value["count"], 0);
    EXPECT_EQ(server.wait(), 0);

    // That database alone: no other file was made or served.
    const std::filesystem::path db = dir / c.served;
    ASSERT_TRUE(std::filesystem::exists(db)) << db;
    EXPECT_GT(std::filesystem::file_size(db), 0u);
    const std::filesystem::path holder = c.subdir != nullptr ? dir / c.subdir : dir.path();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(holder))
      files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{db.filename().string()});
  }

  // The engine's database for these is gone when the server ends: neither
  // it nor ./tarnwick.db in its place is served, and nothing is made. The
  // release build is there by now, so the refusal is all that is written.
  struct RefusedCase {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> env_db;
    std::string message;
  };
  const RefusedCase refused[] = {
      {"an empty argument", {""}, std::nullopt, kEmptyPath},
      {"--db and an empty argument", {"--db", ""}, std::nullopt, kEmptyPath},
      {"--db=", {"--db="}, std::nullopt, kEmptyPath},
      {"an empty argument beats TARNWICK_DB", {""}, "env.db", kEmptyPath},
      {":memory:", {":memory:"}, std::nullopt, kMemory},
      {"--db=:memory:", {"--db=:memory:"}, std::nullopt, kMemory},
      {"TARNWICK_DB=:memory:", {}, ":memory:", kMemory},
      {"file::memory:", {"file::memory:"}, std::nullopt, temporary_message("file::memory:")},
      {"a shared file::memory:", {"file::memory:?cache=shared"}, std::nullopt,
       temporary_message("file::memory:?cache=shared")},
      {"TARNWICK_DB of mode=memory", {}, "file:x.db?mode=memory", temporary_message("file:x.db?mode=memory")},
  };
  for (const RefusedCase& c : refused) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ServerOptions options{.args = c.args, .env = {}, .cwd = dir.path(), .launcher = {"/bin/bash", TARNWICK_RUN_SH}};
    if (c.env_db) options.env.emplace_back("TARNWICK_DB", *c.env_db);
    Server script(std::move(options));
    EXPECT_EQ(script.wait(std::chrono::minutes(4)), 2);
    EXPECT_EQ(script.stderr_text(), c.message);
    EXPECT_EQ(script.pending_stdout(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace tarnwick::e2e

namespace tarnwick::e2e {
namespace {

// The number of tables in `db`, or -1 when it cannot be read.
int table_count(const std::filesystem::path& db) {
  sqlite3* conn = test_db::open(db, false);
  if (conn == nullptr) return -1;
  const std::string count = test_db::scalar(conn, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  sqlite3_close(conn);
  return count.empty() ? -1 : std::stoi(count);
}

// The number of the application's tables, as a database made from the
// fixture has them.
int application_table_count() {
  TempDir dir;
  return table_count(create_database(dir.path(), "fixture.db"));
}

// The program behind run.sh, as a user runs it to make a first database: the
// tables go only into a database that has none, and a file it cannot use is
// left as it was.
TEST(PrepareDbTest, GivesTablesOnlyToADatabaseThatHasNone) {
  const int application_tables = application_table_count();
  ASSERT_GT(application_tables, 0);
  constexpr std::string_view kNotADatabase = "not a database, and long enough for SQLite to look at its header\n";
  const std::string kUsage =
      "tarnwick_prepare_db: missing database path. Usage: tarnwick_prepare_db <path-to-tarnwick.db> | --db <path> | "
      "--db=<path>, or TARNWICK_DB=<path>\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string_view plant;  // "empty", "other", "junk" or "": what lies at x.db first
    int status;
    int tables;              // afterwards, -1 for a file left unreadable
    std::string stderr_text;
    const char* file = "x.db";  // where the plant lies, relative
    std::optional<std::string> env_db = std::nullopt;
  };
  const Case cases[] = {
      {"a missing file", {"x.db"}, "", 0, application_tables,
       "tarnwick_prepare_db: gave x.db the application's tables\n"},
      {"an empty file, by --db=", {"--db=x.db"}, "empty", 0, application_tables,
       "tarnwick_prepare_db: gave x.db the application's tables\n"},
      {"a database with a table of its own", {"x.db"}, "other", 0, 1,
       "tarnwick_prepare_db: x.db has tables; left as it is\n"},
      {"a file that is not a database", {"x.db"}, "junk", 1, -1, "tarnwick_prepare_db: x.db: file is not a database\n"},
      {"a directory that does not exist", {"missing/x.db"}, "", 1, -1,
       "tarnwick_prepare_db: failed to open database at missing/x.db: unable to open database file: missing/x.db\n"},
      {"no path", {"--verbose"}, "", 2, -1, kUsage},
      {"an empty TARNWICK_DB is no path", {}, "", 2, -1, kUsage, "x.db", ""},
      // Paths that name no file: the engine's database would end with the
      // program, tables and all.
      {"an empty argument", {""}, "", 2, -1, kEmptyPath},
      {"--db and an empty argument", {"--db", ""}, "", 2, -1, kEmptyPath},
      {"--db=", {"--db="}, "", 2, -1, kEmptyPath},
      {"an empty argument beats a path and TARNWICK_DB", {"", "x.db"}, "", 2, -1, kEmptyPath, "x.db", "x.db"},
      {":memory:", {":memory:"}, "", 2, -1, kMemory},
      {"--db=:memory:", {"--db=:memory:"}, "", 2, -1, kMemory},
      {"TARNWICK_DB=:memory:", {}, "", 2, -1, kMemory, "x.db", ":memory:"},
      {"file::memory:", {"file::memory:"}, "", 2, -1, temporary_message("file::memory:")},
      {"a shared file::memory:", {"--db=file::memory:?cache=shared"}, "", 2, -1,
       temporary_message("file::memory:?cache=shared")},
      {"a URI of mode=memory", {"file:x.db?mode=memory"}, "", 2, -1, temporary_message("file:x.db?mode=memory")},
      {"TARNWICK_DB of mode=memory", {}, "", 2, -1, temporary_message("file:x.db?cache=shared&mode=memory"), "x.db",
       "file:x.db?cache=shared&mode=memory"},
      // Control characters in the path are shown escaped, so that each
      // message stays one line.
      {"a missing file named with a line break", {"new\nline.db"}, "", 0, application_tables,
       "tarnwick_prepare_db: gave new\\nline.db the application's tables\n", "new\nline.db"},
      {"a database with tables, named with other control characters", {"t\tb\r\x01\x7f\xc2\x85\\.db"}, "other",
       0, 1, "tarnwick_prepare_db: t\\tb\\r\\x01\\x7f\\xc2\\x85\\\\.db has tables; left as it is\n",
       "t\tb\r\x01\x7f\xc2\x85\\.db"},
      {"a file that is not a database, named with a line break", {"junk\n.db"}, "junk", 1, -1,
       "tarnwick_prepare_db: junk\\n.db: file is not a database\n", "junk\n.db"},
      {"a directory that does not exist, named with a line break", {"missing\n/x.db"}, "", 1, -1,
       "tarnwick_prepare_db: failed to open database at missing\\n/x.db: unable to open database file: "
       "missing\\n/x.db\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::filesystem::path db = dir / c.file;
    if (c.plant == "empty") std::ofstream(db).flush();
    if (c.plant == "other") {
      sqlite3* conn = test_db::open(db, false);
      test_db::exec(conn, "CREATE TABLE mine (x)");
      sqlite3_close(conn);
    }
    if (c.plant == "junk") std::ofstream(db) << kNotADatabase;

    ServerOptions options{.args = c.args, .env = {}, .cwd = dir.path(), .launcher = {TARNWICK_PREPARE_DB_BIN}};
    if (c.env_db) options.env.emplace_back("TARNWICK_DB", *c.env_db);
    Server program(std::move(options));
    EXPECT_EQ(program.wait(), c.status) << program.stderr_text();
    EXPECT_EQ(program.stderr_text(), c.stderr_text);
    // No file but the one planted or prepared, and none at all on a failure
    // with nothing planted.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      files.push_back(entry.path().filename().string());
    const bool kept = !c.plant.empty() || c.status == 0;
    EXPECT_EQ(files, kept ? std::vector<std::string>{c.file} : std::vector<std::string>{});
    if (c.plant == "junk") {
      std::ifstream in(db);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kNotADatabase);
    } else if (c.tables >= 0) {
      EXPECT_EQ(table_count(db), c.tables);
    }
  }
}

// Two clients that start the server through scripts/run.sh at once run one
// build of the tree at a time: the second finds nothing to do, and neither
// says more than the server does.
TEST(RunScriptTest, TwoStartedTogetherBothServeAndSayOnlyWhatTheServerSays) {
  TempDir dir;
  const std::string ready = "tarnwick_mcp 2.4.0 ready (db: x.db)\n";
  const auto start = [&] {
    return Server(ServerOptions{.args = {"x.db"}, .env = {}, .cwd = dir.path(), .launcher = {"/bin/bash", TARNWICK_RUN_SH}});
  };
  {
    // The first start may build the release binary, and say so.
    Server first = start();
    ASSERT_TRUE(first.wait_until_ready(std::chrono::minutes(4)));
    EXPECT_EQ(first.wait(), 0);
  }
  constexpr int kPairs = 10;
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    std::vector<Server> servers;
    servers.reserve(2);
    for (int i = 0; i < 2; ++i) servers.push_back(start());
    for (Server& server : servers) {
      EXPECT_TRUE(server.wait_until_ready(std::chrono::minutes(4)));
      EXPECT_EQ(server.request("ping").dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
      EXPECT_EQ(server.wait(), 0);
      EXPECT_EQ(server.stderr_text(), ready);
    }
  }
}

// Two clients that start scripts/run.sh at the same moment on a new path
// start two of these together. Each round holds both at a gate until both
// wait there, then lets them go at once: one gives the tables, the other
// finds them there, and neither fails on the other's lock.
TEST(PrepareDbTest, TwoStartedTogetherOnANewPathBothSucceed) {
  const int application_tables = application_table_count();
  ASSERT_GT(application_tables, 0);
  // Each opens the gate, says so, and goes on when its read of the gate
  // ends: when the test closes the last end that writes to it.
  const std::vector<std::string> held = {"/bin/sh", "-c", "exec 3<gate; echo held; read -r _ <&3; exec 3<&-; exec \"$@\"",
                                         "sh", TARNWICK_PREPARE_DB_BIN};
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "gate").c_str(), 0600), 0);
    // Open for reading and writing, so that opening it does not wait for
    // the programs, and close-on-exec, so that they hold no end that writes.
    const int gate = open((dir / "gate").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    std::vector<Server> programs;
    programs.reserve(2);
    for (int i = 0; i < 2; ++i) {
      programs.emplace_back(ServerOptions{.args = {"x.db"}, .env = {}, .cwd = dir.path(), .launcher = held});
    }
    for (Server& program : programs) EXPECT_EQ(program.read_line(), "held");
    close(gate);

    int gave = 0;
    for (Server& program : programs) {
      EXPECT_EQ(program.wait(), 0) << program.stderr_text();
      if (program.stderr_text() == "tarnwick_prepare_db: gave x.db the application's tables\n") {
        ++gave;
      } else {
        EXPECT_EQ(program.stderr_text(), "tarnwick_prepare_db: x.db has tables; left as it is\n");
      }
    }
    EXPECT_EQ(gave, 1);
    EXPECT_EQ(table_count(dir / "x.db"), application_tables);
  }
}

}  // namespace
}  // namespace tarnwick::e2e
