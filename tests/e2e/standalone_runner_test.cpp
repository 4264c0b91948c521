// The runner inside the real server: the child's stdin is never the protocol
// stream, the policy file next to the database applies, and the server does
// not let a tool kill it.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnwick::e2e {
namespace {

Json command_result(std::int32_t exit_code, std::string out, std::string err) {
  Json j = Json::object();
  j["exit_code"] = exit_code;
  j["stdout"] = std::move(out);
  j["stderr"] = std::move(err);
  return j;
}

TEST(RunnerEndToEnd, ChildrenNeverReadTheProtocolStream) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  // Were stdin inherited, cat would swallow the requests that follow.
  for (const auto& [command, expected] :
       {std::pair<std::string, Json>{"cat", command_result(0, "", "")}, {"read x", command_result(1, "", "")},
        // Pipelines see default signal handling although the server ignores SIGPIPE.
        {"yes | head -n 1", command_result(0, "y\n", "")}}) {
    const ToolResult r = server.call_tool("run_command", Json{{"command", command}});
    EXPECT_FALSE(r.is_error) << command;
    EXPECT_EQ(r.value, expected) << command;
  }
  EXPECT_TRUE(server.request("ping").contains("result"));
  EXPECT_EQ(server.wait(), 0);
}

TEST(RunnerEndToEnd, PolicyFromSettingsNextToTheDatabase) {
  TempDir dir;
  std::ofstream(dir / "settings.json") << R"({"storage_mode":"local","block_dangerous_commands":true})";
  Server server = Server::on_database(create_database(dir.path()));
  const std::string marker = (dir / "marker").string();
  const ToolResult r = server.call_tool("run_command", Json{{"command", "touch " + marker + "; reboot --help"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, (Json{{"error", "Security Violation: Dangerous pattern blocked by policy: System reboot: 'reboot'"}}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(server.wait(), 0);
}

TEST(RunnerEndToEnd, KillProcessRefusesTheServerItself) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  // The shell's parent is the server.
  const ToolResult own = server.call_tool("run_command", Json{{"command", "printf %s $PPID"}});
  ASSERT_TRUE(own.value["stdout"].is_string());
  const std::string pid = own.value["stdout"].get<std::string>();
  const ToolResult r = server.call_tool("kill_process", Json{{"pid", std::stoul(pid)}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.value, (Json{{"error", "Refusing to kill the MCP server's own process (pid " + pid + ")"}}));
  EXPECT_TRUE(server.request("ping").contains("result"));
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace tarnwick::e2e
