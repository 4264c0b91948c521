// scripts/run.sh as a client entry runs it: in a directory of its own, with
// the database named by an argument, by TARNWICK_DB or by neither. The
// script serves the database the server itself would choose, and gives a
// missing or empty file the application's tables.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnwick::e2e {
namespace {

struct ScriptCase {
  const char* what;
  std::vector<std::string> args;
  std::optional<std::string> env_db;  // relative to the directory
  const char* empty_file;             // a 0-byte file made first, or nullptr
  const char* served;                 // the path in the ready line, relative
};

// One test for every case: each may start a release build, and two builds
// of the same directory must not run side by side.
TEST(RunScriptTest, ServesTheDatabaseTheServerWouldChooseWithTheApplicationsTables) {
  const ScriptCase cases[] = {
      {"TARNWICK_DB alone", {}, "env.db", nullptr, "env.db"},
      {"an argument beats TARNWICK_DB", {"arg.db"}, "env.db", nullptr, "arg.db"},
      {"--db beats TARNWICK_DB", {"--db", "flag.db"}, "env.db", nullptr, "flag.db"},
      {"neither: ./tarnwick.db", {}, std::nullopt, nullptr, "./tarnwick.db"},
      {"options only: ./tarnwick.db", {"--verbose"}, std::nullopt, nullptr, "./tarnwick.db"},
      {"an empty file", {"empty.db"}, std::nullopt, "empty.db", "empty.db"},
      {"an empty file by TARNWICK_DB", {}, "empty.db", "empty.db", "empty.db"},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.empty_file != nullptr) std::ofstream(dir / c.empty_file).flush();
    ServerOptions options{.args = c.args, .env = {}, .cwd = dir.path(), .launcher = {"/bin/bash", TARNWICK_RUN_SH}};
    // An absolute path, as a client entry gives it.
    if (c.env_db) options.env.emplace_back("TARNWICK_DB", (dir / *c.env_db).string());
    const std::string served = c.env_db && c.args.empty() ? (dir / c.served).string() : c.served;

    Server server(std::move(options));
    // The first start may build the release binary.
    ASSERT_TRUE(server.wait_until_ready(std::chrono::minutes(4)));
    EXPECT_NE(server.stderr_text().find("tarnwick_mcp 2.4.0 ready (db: " + served + ")\n"), std::string::npos)
        << server.stderr_text();
    // A store without the application's tables fails every store call.
    const ToolResult search = server.call_tool("search_recipes", {{"query", "x"}});
    EXPECT_FALSE(search.is_error) << search.value.dump();
    EXPECT_EQ(search.value["count"], 0);
    EXPECT_EQ(server.wait(), 0);

    // That database alone: no other file was made or served.
    const std::filesystem::path db = dir / c.served;
    ASSERT_TRUE(std::filesystem::exists(db)) << db;
    EXPECT_GT(std::filesystem::file_size(db), 0u);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{db.filename().string()});
  }
}

}  // namespace
}  // namespace tarnwick::e2e
