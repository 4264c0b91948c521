/*
 * Unit tests of run_command, check_command_safety and kill_process through run_tool with
 * FakeStorage and FakeRunner. They check that command and cwd reach the runner untouched, that
 * runner output or errors become the JSON result, and that nothing is executed or signalled when
 * it must not be.
 */
#include "commands/ai_tools/command_tools.hpp"

#include <gtest/gtest.h>

#include "commands/ai_tools/dispatch.hpp"
#include "fakes.hpp"

namespace tarnwick {
namespace {

using json::Json;
using testing::FakeRunner;
using testing::FakeStorage;

TEST(RunCommandTool, PassesCommandAndCwdExactlyAsGiven) {
  // cwd is what the runner should receive: a string, even empty or padded, passes unchanged, while
  // a number or null arrives as nullopt.
  struct Case {
    const char* args;
    std::optional<std::string> cwd;
  } const cases[] = {
      {R"({"command":"  echo hi  "})", std::nullopt},
      {R"({"command":"  echo hi  ","cwd":""})", ""},
      {R"({"command":"  echo hi  ","cwd":"  /tmp "})", "  /tmp "},
      {R"({"command":"  echo hi  ","cwd":7})", std::nullopt},
      {R"({"command":"  echo hi  ","cwd":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    FakeRunner runner;
    // Keyed by the untrimmed text, padding included.
    runner.script["  echo hi  "] = {CommandOutput{"out\n", "err\n", 3}};
    EXPECT_EQ(run_tool("run_command", Json::parse(c.args), storage, runner).dump(),
              R"({"exit_code":3,"stdout":"out\n","stderr":"err\n"})")
        << c.args;
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(runner.runs[0].first, "  echo hi  ");
    EXPECT_EQ(runner.runs[0].second, c.cwd) << c.args;
    // run_command never touches storage.
    EXPECT_TRUE(storage.calls.empty());
  }
}

TEST(RunCommandTool, RunnerErrorBecomesTheResult) {
  FakeStorage storage;
  FakeRunner runner;
  // The runner's error text is returned verbatim under "error".
  runner.script["sudo ls"] = {std::unexpected("Security Violation: blocked")};
  EXPECT_EQ(run_tool("run_command", Json::parse(R"({"command":"sudo ls"})"), storage, runner),
            Json::object({{"error", "Security Violation: blocked"}}));
}

TEST(CheckCommandSafetyTool, AnswersTheVerdictItself) {
  FakeStorage storage;
  FakeRunner runner;
  EXPECT_EQ(run_tool("check_command_safety", Json::parse(R"({"command":"ls -la"})"), storage, runner).dump(),
            R"({"is_safe":true,"warnings":[]})");
  const Json sudo = run_tool("check_command_safety", Json::parse(R"({"command":"sudo ls"})"), storage, runner);
  EXPECT_EQ(sudo["is_safe"], false);
  // Only the last warning is checked, so other warnings may precede it.
  EXPECT_EQ(sudo["warnings"].back(),
            "Elevation of privileges detected ('sudo'). Execution will require administrative credentials.");
  // No run recorded: the verdict comes from the tool, not from executing the command.
  EXPECT_TRUE(runner.runs.empty());
}

TEST(KillProcessTool, PidsThatNameNoProcessAreNeverSignalled) {
  FakeStorage storage;
  FakeRunner runner;
  // Pid 0 passes the argument check yet is refused before any signal is sent.
  EXPECT_EQ(run_tool("kill_process", Json::parse(R"({"pid":0})"), storage, runner),
            Json::object({{"error", "No process found with PID 0"}}));
  // Past the 32-bit range: not narrowed to a pid that may exist (2^32 + 1 -> 1).
  EXPECT_EQ(run_tool("kill_process", Json::parse(R"({"pid":4294967297})"), storage, runner),
            Json::object({{"error", "No process found with PID 4294967297"}}));
}

}  // namespace
}  // namespace tarnwick
