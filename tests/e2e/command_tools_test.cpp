/*
 * End-to-end tests of the command tools against a real server started by the harness on a fresh
 * database. They cover run_command's real output, working directory and blocked-command policy,
 * and check_command_safety without execution. They also cover kill_process on a process the test
 * spawns, list_active_ports against loopback listeners, and unknown tool names. The fixture gives
 * each test its own directories, database and server.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "harness.hpp"

// Handed to posix_spawnp so the sleep child inherits the test's environment.
extern char** environ;

namespace tarnwick::e2e {
namespace {

// Members initialise in declaration order: dir exists before the database is created in it, and
// the database before the server opens it. The server runs in server_cwd, a separate directory, so
// falling back to its own directory is visible.
class CommandToolsE2E : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db = create_database(dir.path());
  TempDir server_cwd;
  Server server = Server::on_database(db, server_cwd.path());
};

TEST_F(CommandToolsE2E, RunCommandAnswersExitCodeAndBothStreamsWhole) {
  // Padded command, stderr written through octal escapes, and exit 3: the result carries the code
  // and both streams exactly.
  const ToolResult r =
      server.call_tool("run_command", Json{{"command", "  printf 'a\\nb'; printf '\\303\\251rr' >&2; exit 3  "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.value.dump(), R"({"exit_code":3,"stdout":"a\nb","stderr":"érr"})");

  const std::string big(20000, 'z');  // output is never truncated here
  const Json whole = server.call_tool("run_command", Json{{"command", "printf '" + big + "'"}}).value["stdout"];
  // Compared with == and reported by size only, so a failure does not print 20000 characters.
  EXPECT_TRUE(whole == big) << whole.dump().size();
}

TEST_F(CommandToolsE2E, RunCommandWorkingDirectory) {
  // pwd -P prints the physical path, so expectations are canonicalised in case the temporary
  // directories sit behind symlinks.
  const std::string canonical_dir = std::filesystem::canonical(dir.path()).string();
  const std::string canonical_server = std::filesystem::canonical(server_cwd.path()).string();
  struct Case {
    Json args;
    std::string pwd;
  } const cases[] = {
      {Json{{"command", "pwd -P"}, {"cwd", dir.path().string()}}, canonical_dir},
      {Json{{"command", "pwd -P"}, {"cwd", ""}}, canonical_server},
      {Json{{"command", "pwd -P"}, {"cwd", 5}}, canonical_server},
      {Json{{"command", "pwd -P"}}, canonical_server},
  };
  // An empty or non-string cwd runs the command in the server's own directory.
  for (const auto& c : cases) {
    EXPECT_EQ(server.call_tool("run_command", c.args).value, Json({{"exit_code", 0}, {"stdout", c.pwd + "\n"}, {"stderr", ""}}))
        << c.args;
  }
}

TEST_F(CommandToolsE2E, RunCommandRefusedByThePolicyRunsNothing) {
  // Written after the server started, yet the policy applies to the next call.
  std::ofstream(dir / "settings.json") << R"({"storage_mode":"local","blocked_commands":"touch"})";
  const std::filesystem::path marker = dir / "marker";
  const ToolResult r = server.call_tool("run_command", Json{{"command", "TOUCH=1 touch '" + marker.string() + "'"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value,
            Json({{"error", "Security Violation: Command blocked by custom security policy (matched pattern: 'touch')."}}));
  // The missing marker proves the command never ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandToolsE2E, CheckCommandSafetyJudgesWithoutRunning) {
  const std::filesystem::path marker = dir / "marker";
  const ToolResult r = server.call_tool("check_command_safety", Json{{"command", "touch '" + marker.string() + "'"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.value.dump(), R"({"is_safe":true,"warnings":[]})");
  // Judged safe, yet the marker shows nothing was executed.
  EXPECT_FALSE(std::filesystem::exists(marker));
  const ToolResult sudo = server.call_tool("check_command_safety", Json{{"command", "sudo true"}});
  EXPECT_FALSE(sudo.is_error);
  EXPECT_EQ(sudo.value["is_safe"], false);
}

TEST_F(CommandToolsE2E, KillProcessKillsAChildOfTheTest) {
  pid_t child = -1;
  char sleep_arg[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_arg, seconds, nullptr};
  // A child of the test process, so the test can reap it with waitpid after the server signals it.
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  const ToolResult r = server.call_tool("kill_process", Json{{"pid", static_cast<std::uint64_t>(child)}});
  EXPECT_FALSE(r.is_error) << r.value;
  EXPECT_EQ(r.value.dump(), R"({"killed":true,"pid":)" + std::to_string(child) + "}");
  // Killed here only if the tool failed, so waitpid below never waits out the 30 seconds.
  if (r.is_error) ::kill(child, SIGKILL);  // never leave it behind
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The tool is expected to use SIGKILL specifically.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const ToolResult zero = server.call_tool("kill_process", Json{{"pid", 0}});
  EXPECT_TRUE(zero.is_error);
  EXPECT_EQ(zero.value, Json({{"error", "No process found with PID 0"}}));
  EXPECT_EQ(server.call_tool("kill_process", Json{{"pid", 42.0}}).value, Json({{"error", "pid is required"}}));
}

// One test, so that the many listeners of its second half never push the
// single listener of its first half out of the first sixty.
TEST_F(CommandToolsE2E, ListActivePortsShowsListenersOfTheTestAndKeepsTheFirstSixty) {
  {
    LoopbackListener listener;
    ASSERT_GE(listener.fd(), 0);
    // An array as arguments counts as empty; the answer has exactly the keys count and ports.
    const ToolResult r = server.call_tool("list_active_ports", Json::array());
    ASSERT_FALSE(r.is_error) << r.value;
    ASSERT_EQ(r.value.size(), 2u);
    const Json& ports = r.value["ports"];
    EXPECT_EQ(r.value["count"], ports.size());
    EXPECT_LE(ports.size(), 60u);
    Json mine;
    for (const Json& entry : ports) {
      // Matched on both port and this process's pid, since other processes may listen on other
      // ports.
      if (entry["port"] == listener.port() && entry["pid"] == static_cast<std::uint64_t>(::getpid())) mine = entry;
    }
    // With 60 or more listeners below ours it may be cut off; the machines the
    // tests run on have far fewer.
    ASSERT_TRUE(mine.is_object()) << r.value;
    EXPECT_EQ(mine.dump(), R"({"port":)" + std::to_string(listener.port()) +
                               R"(,"protocol":"IPv4","state":"LISTENING","pid":)" + std::to_string(::getpid()) +
                               R"(,"process":)" + mine["process"].dump() + "}");
  }
  std::vector<std::unique_ptr<LoopbackListener>> listeners;
  // 75 listeners exceed the 60-entry cut, so truncation is certain.
  for (int i = 0; i < 75; ++i) {
    listeners.push_back(std::make_unique<LoopbackListener>());
    ASSERT_GE(listeners.back()->fd(), 0);
  }
  const ToolResult r = server.call_tool("list_active_ports");
  // The sockets close straight after the call, before any assertion can end the test early.
  listeners.clear();
  ASSERT_FALSE(r.is_error) << r.value;
  EXPECT_EQ(r.value["count"], 60);
  const Json& ports = r.value["ports"];
  ASSERT_EQ(ports.size(), 60u);
  // Ascending ports mean the sixty kept are the lowest-numbered listeners.
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_LE(ports[i - 1]["port"], ports[i]["port"]);
}

TEST_F(CommandToolsE2E, UnknownToolsAreErrorsNamingTheToolAsSent) {
  for (const char* name : {"Run_Command", "run_command ", "run"}) {
    const ToolResult r = server.call_tool(name, Json{{"command", "true"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.value, Json({{"error", std::string("unknown tool: ") + name}}));
  }
}

}  // namespace
}  // namespace tarnwick::e2e
