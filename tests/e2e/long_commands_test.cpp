// Command lines with runs of hundreds of thousands of characters, through
// every place that judges a command: the check_command_safety tool, the
// workflow dry run and the runner's policy. The desktop application's rows
// have no length limit, so a stored step can be this long.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/proc.hpp"
#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

const std::string kRm = "Dangerous directory removal: 'rm' with recursive flags";
const std::string kDel = "Recursive delete command: 'del /s'";
const std::string kDd = "Raw disk overwrite: 'dd'";
const std::string kChmod = "Highly unsafe permissions change: 'chmod 777'";

struct LongCommand {
  std::string command;
  std::string warning;
};

std::string run_of(std::size_t n, char c) { return std::string(n, c); }

// The shapes whose runs once filled the pattern engine's stack, each at a
// length past the point where its verdict used to come out safe.
std::vector<LongCommand> long_commands(const std::string& target) {
  return {
      {"rm" + run_of(700'000, ' ') + "-rf " + target, kRm},
      {"rm -" + run_of(700'000, 'f') + "r " + target, kRm},
      {"del /" + run_of(700'000, 'q') + "s " + target, kDel},
      {"dd" + run_of(1'000'000, ' ') + "if=/dev/zero of=" + target, kDd},
      {"chmod" + run_of(1'000'000, ' ') + "777 " + target, kChmod},
  };
}

// The processor time a process has used so far, user and system.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::optional<ProcessStat> stat = stat_of(pid);
  if (!stat) {
    ADD_FAILURE() << "no /proc/" << pid << "/stat";
    return {};
  }
  const auto ticks = static_cast<long long>(stat->utime + stat->stime);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

Json verdict(const std::string& warning) {
  return Json{{"is_safe", false}, {"warnings", Json::array({warning})}};
}

TEST(LongCommands, CheckCommandSafetyFlagsEveryShapeAtAnyLength) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  for (const LongCommand& c : long_commands("/")) {
    const ToolResult r = server.call_tool("check_command_safety", {{"command", c.command}});
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.value, verdict(c.warning)) << c.warning << ", " << c.command.size() << " characters";
  }
  // A verdict on 2 MB of text, the request line read and answered, takes
  // the server well under a second of processor time (longer in the
  // sanitizer build).
  const std::string two_mb = "rm" + run_of(2'000'000, ' ') + "-rf /";
  const std::chrono::milliseconds before = cpu_time(server.pid());
  EXPECT_EQ(server.call_tool("check_command_safety", {{"command", two_mb}}).value, verdict(kRm));
  EXPECT_LT(cpu_time(server.pid()) - before, std::chrono::milliseconds(800 * kSlowdown));
}

// Peak resident set size of a process so far, in kB.
long peak_rss_kb(pid_t pid) {
  const std::optional<long> peak = status_kb(pid, "VmHWM");
  if (!peak) ADD_FAILURE() << "no VmHWM for process " << pid;
  return peak.value_or(0);
}

// A long run of white space or flag letters costs the gate no more memory
// than ordinary text of the same length: each command goes to a fresh server,
// whose peak must stay near that of a command of ordinary letters. (When the
// pattern engine kept a backtrack state per character of such a run, the
// peak was some five times as high.) The sanitizer build's allocator holds on
// to freed memory, which blurs peaks, so the bound is not checked there.
TEST(LongCommands, ARunCostsTheGateNoMoreMemoryThanOrdinaryText) {
  if (kSanitized) GTEST_SKIP() << "peak memory is not comparable in the sanitizer build";
  constexpr std::size_t kRun = 10'000'000;
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  auto peak_after = [&db](const std::string& command, const Json& want) {
    Server server = Server::on_database(db);
    EXPECT_EQ(server.call_tool("check_command_safety", {{"command", command}}).value, want)
        << command.substr(0, 8) << "... (" << command.size() << " characters)";
    return peak_rss_kb(server.pid());
  };
  const long letters =
      peak_after("echo " + run_of(kRun, 'x') + " done", Json{{"is_safe", true}, {"warnings", Json::array()}});
  const LongCommand runs[] = {
      {"rm" + run_of(kRun, ' ') + "-rf /", kRm},
      {"rm -" + run_of(kRun, 'f') + "r /", kRm},
      {"dd" + run_of(kRun, ' ') + "if=/dev/zero", kDd},
  };
  for (const LongCommand& c : runs) {
    const long peak = peak_after(c.command, verdict(c.warning));
    EXPECT_LT(peak, letters * 3 / 2) << c.warning << ": " << peak << " kB against " << letters << " kB";
  }
}

class LongStoredStepsTest : public testing::Test {
 protected:
  LongStoredStepsTest() : db_(create_database(dir_.path())), marker_((dir_ / "marker").string()) {
    std::filesystem::create_directory(marker_);
    exec_sql(db_, "INSERT INTO workflows (id, name, description, created_at, updated_at) "
                  "VALUES ('w1', 'Long', '', datetime('now'), datetime('now'))");
    int index = 0;
    for (const LongCommand& c : long_commands(marker_)) {
      exec_sql(db_, "INSERT INTO workflow_steps (id, workflow_id, name, command_text, on_failure, order_index) "
                    "VALUES ('s" + std::to_string(index) + "', 'w1', 'step " + std::to_string(index) + "', '" +
                        c.command + "', 'continue', " + std::to_string(index) + ")");
      ++index;
    }
  }

  TempDir dir_;
  std::filesystem::path db_;
  std::string marker_;
};

TEST_F(LongStoredStepsTest, DryRunShowsEveryStepAsDangerous) {
  Server server = Server::on_database(db_);
  const ToolResult r = server.call_tool("dry_run_workflow", {{"workflow_id", "w1"}});
  ASSERT_FALSE(r.is_error) << r.value.dump().substr(0, 300);
  EXPECT_EQ(r.value["is_safe"], false);
  const std::vector<LongCommand> commands = long_commands(marker_);
  ASSERT_EQ(r.value["steps"].size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(r.value["steps"][i]["is_safe"], false) << i;
    EXPECT_EQ(r.value["steps"][i]["warnings"], Json::array({commands[i].warning})) << i;
  }
}

TEST_F(LongStoredStepsTest, ThePolicyRefusesEveryStepBeforeItRuns) {
  std::ofstream(dir_ / "settings.json") << R"({"storage_mode":"local","block_dangerous_commands":true})";
  Server server = Server::on_database(db_);
  const ToolResult r = server.call_tool("run_workflow", {{"workflow_id", "w1"}});
  ASSERT_FALSE(r.is_error) << r.value.dump().substr(0, 300);
  const std::vector<LongCommand> commands = long_commands(marker_);
  ASSERT_EQ(r.value["results"].size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Json& entry = r.value["results"][i];
    EXPECT_EQ(entry["attempt"], 1) << i;
    EXPECT_EQ(entry["error"], "Security Violation: Dangerous pattern blocked by policy: " + commands[i].warning)
        << i;
  }
  // run_command goes through the same runner.
  const ToolResult direct = server.call_tool("run_command", {{"command", commands[0].command}});
  EXPECT_TRUE(direct.is_error);
  EXPECT_EQ(direct.value, Json({{"error", "Security Violation: Dangerous pattern blocked by policy: " + kRm}}));
  EXPECT_TRUE(std::filesystem::exists(marker_));
}

}  // namespace
}  // namespace tarnwick::e2e
