// The server under an address-space limit, as a host's memory cap sets one:
// running out of memory while one line is handled costs that line only. The
// server answers what it can, goes on with the next line, leaves no child
// or memory behind, writes nothing to standard error and exits 0 at the end
// of its input.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The processes whose parent is `pid`, zombies included.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const ProcessEntry& entry : process_table())
    if (entry.parent == pid) found.push_back(entry.pid);
  return found;
}

// The resident memory of a process, in KiB (-1 when unknown).
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class OutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#ifndef TARNWICK_JSON_DESTROYS_WITHOUT_ALLOCATING
    GTEST_SKIP() << "nlohmann/json " << NLOHMANN_JSON_VERSION_MAJOR << '.' << NLOHMANN_JSON_VERSION_MINOR << '.'
                 << NLOHMANN_JSON_VERSION_PATCH << " may allocate while it frees a value, which ends the server"
                 << " once memory has run out";
#endif
  }

  Server start(std::uint64_t limit) {
    Server server(ServerOptions{.args = {db_.string()}, .env = {}, .cwd = {}, .address_space_limit = limit});
    server.wait_until_ready();
    return server;
  }

  // The server is still whole: it answers, has no child left, holds no
  // large buffer, and ends cleanly with nothing on standard error but the
  // ready line.
  void expect_intact(Server& server) {
    EXPECT_EQ(server.request("ping")["result"], Json::object());
    const ToolResult echoed = server.call_tool("run_command", {{"command", "printf ok"}});
    EXPECT_EQ(echoed.value, Json({{"exit_code", 0}, {"stdout", "ok"}, {"stderr", ""}}));
    EXPECT_EQ(children_of(server.pid()), std::vector<pid_t>{});
    EXPECT_LT(resident_kib(server.pid()), 64 * 1024);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.stderr_text(), "tarnwick_mcp 2.4.0 ready (db: " + db_.string() + ")\n");
  }

  TempDir dir_;
  std::filesystem::path db_ = create_database(dir_.path());
};

TEST_F(OutOfMemoryTest, AnAnswerTooLargeToSerialiseBecomesASmallToolError) {
  // 5 MB of NUL bytes are 30 MB of tool text and 35 MB once escaped again in
  // the envelope. Under 80 MiB the tool text cannot be built; under 140 MiB
  // it can, but the line around it cannot.
  for (const std::uint64_t limit : {80 * kMiB, 140 * kMiB}) {
    Server server = start(limit);
    const ToolResult r = server.call_tool("run_command", {{"command", "head -c 5000000 /dev/zero"}});
    EXPECT_TRUE(r.is_error) << limit;
    EXPECT_EQ(r.value, Json({{"error", "out of memory"}})) << limit;
    expect_intact(server);
  }
}

TEST_F(OutOfMemoryTest, OutputTooLargeToCaptureKillsAndReapsTheChild) {
  Server server = start(100 * kMiB);
  const ToolResult r = server.call_tool("run_command", {{"command", "head -c 100000000 /dev/zero; sleep 600"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, Json({{"error", "Failed to run command: Cannot allocate memory (os error 12)"}}));
  expect_intact(server);
}

// The command whose output cannot be captured is ended as a stop ends it:
// its shell, the processes below it and those whose parent has gone.
TEST_F(OutOfMemoryTest, OutputTooLargeToCaptureKillsEveryProcessOfTheCommand) {
  const struct {
    const char* what;
    const char* command;  // writes the PID of a process to end to {pid}
  } cases[] = {
      {"a job of the shell", "sleep 97 & echo $! >{pid}; head -c 300000000 /dev/zero"},
      {"the job of a subshell that has exited", "(sleep 98 & echo $! >{pid}); head -c 300000000 /dev/zero"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = dir_ / "pid";
    std::filesystem::remove(file);
    std::string command = c.command;
    command.replace(command.find("{pid}"), 5, "'" + file.string() + "'");
    Server server = start(200 * kMiB);
    const ToolResult r = server.call_tool("run_command", {{"command", command}});
    EXPECT_EQ(r.value, Json({{"error", "Failed to run command: Cannot allocate memory (os error 12)"}})) << c.what;
    std::ifstream in(file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << c.what;
    if (const std::optional<ProcessEntry> job = process_entry(pid)) {
      EXPECT_EQ(left_running({*job}), std::vector<pid_t>{}) << c.what;
      if (still_running(*job)) ::kill(pid, SIGKILL);
    }
    expect_intact(server);
  }
}

// A line held whole keeps its id, so that the client waiting on it hears,
// and a notification held whole stays unanswered; only a line that could not
// be kept is answered with id null.
TEST_F(OutOfMemoryTest, ARequestLineTooLongToHoldOrParseIsAnsweredUnderItsIdWhenItWasHeld) {
  struct Case {
    std::uint64_t limit;
    std::string_view head;  // the line up to its padding
    std::string_view piece;  // repeated to the padding's size
    std::size_t padding;
    std::string_view tail;
    std::string_view answer;  // none when empty
  } const cases[] = {
      // The line itself cannot be held: it is read to its end and dropped.
      {80 * kMiB, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")", "a", 40 * kMiB, R"("}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: out of memory"}})"},
      // The line is held, but the value parsed from it cannot be.
      {150 * kMiB, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":")", "a", 60 * kMiB, R"("}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error: out of memory"}})"},
      // The id is the one the reader would have taken: the last, its key decoded.
      {150 * kMiB, R"({"jsonrpc":"2.0","id":1,"\u0069d":2,"method":"initialize","params":{"pad":")", "a", 60 * kMiB,
       R"("}})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error: out of memory"}})"},
      // A method that reads no params has none built.
      {150 * kMiB, R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")", "a", 60 * kMiB, R"("}})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {150 * kMiB, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"pad":")", "a", 60 * kMiB,
       R"("}})", ""},
      // 12 MiB of small commands are ten times that as values.
      {80 * kMiB,
       R"({"jsonrpc":"2.0","id":"create-7","method":"tools/call","params":{"name":"create_recipe",)"
       R"("arguments":{"title":"Big","commands":[)",
       R"({"command_text":"x"},)", 12 * kMiB, R"({"command_text":"x"}]}}})",
       R"({"jsonrpc":"2.0","id":"create-7","error":{"code":-32603,"message":"Internal error: out of memory"}})"},
  };
  for (const Case& c : cases) {
    Server server = start(c.limit);
    std::string line(c.head);
    line.reserve(c.head.size() + c.padding + c.piece.size() + c.tail.size());
    while (line.size() < c.padding) line += c.piece;
    line += c.tail;
    ASSERT_TRUE(server.send(line));
    line = {};
    // An answer that should not come shows as the answer to the ping below.
    if (!c.answer.empty()) {
      EXPECT_EQ(server.read_line(), c.answer) << c.limit << " " << c.head;
    }
    expect_intact(server);
  }
}

// A policy that cannot be read for lack of memory is no policy of "none":
// the command it would refuse does not run.
TEST_F(OutOfMemoryTest, APolicyTooLargeToReadKeepsItsCommandFromRunning) {
  const std::filesystem::path settings = dir_.path() / "settings.json";
  const std::filesystem::path marker = dir_.path() / "ran";
  {
    std::ofstream out(settings);
    out << R"({"storage_mode":"local","block_dangerous_commands":true,"blocked_commands":")"
        << std::string(40 * kMiB, 'x') << R"("})";
  }
  Server server = start(80 * kMiB);
  const ToolResult r =
      server.call_tool("run_command", {{"command", "touch '" + marker.string() + "'; rm -rf ./nichts"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, Json({{"error", "out of memory"}}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove(settings);
  expect_intact(server);
}

TEST_F(OutOfMemoryTest, AStoreOperationThatRunsOutLeavesTheStoreUsable) {
  // 100 recipes of 1 MB each: the engine reads them one row at a time, but
  // a search holds them all, more than a 128 MiB server can.
  exec_sql(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                "INSERT INTO immutable_recipes (id, title, description, created_at, updated_at) "
                "SELECT 'r' || i, 'Big', replace(hex(zeroblob(500000)), '0', 'a'), datetime('now'), datetime('now') "
                "FROM n");
  Server server = start(128 * kMiB);
  const ToolResult r = server.call_tool("search_recipes", {{"query", "big"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, Json({{"error", "out of memory"}}));
  exec_sql(db_, "DELETE FROM immutable_recipes");
  EXPECT_EQ(server.call_tool("search_recipes", {{"query", "big"}}).value, Json({{"count", 0}, {"recipes", Json::array()}}));
  expect_intact(server);
}

}  // namespace
}  // namespace tarnwick::e2e
