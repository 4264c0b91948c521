// The runner inside the real server: the child's stdin is never the protocol
// stream, the policy file next to the database applies, the server does not
// let a tool kill it, and stopping the server stops the command it runs.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Every living process below `root`.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<ProcessEntry> table = process_table();
  std::erase_if(table, [](const ProcessEntry& e) { return e.state == 'Z'; });
  std::vector<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& e : table) {
      if (std::find(tree.begin(), tree.end(), e.parent) != tree.end() &&
          std::find(tree.begin(), tree.end(), e.pid) == tree.end()) {
        tree.push_back(e.pid);
        grew = true;
      }
    }
  }
  tree.erase(tree.begin());
  return tree;
}

struct StopCase {
  const char* what;
  int signal;
  const char* tool;
  Json arguments;
  std::size_t processes;  // how many run below the server once it has started
};

TEST(RunnerEndToEnd, StoppingTheServerEndsTheCommandItRuns) {
  const StopCase cases[] = {
      {"SIGTERM, a command and one in the background", SIGTERM, "run_command",
       {{"command", "sleep 37 & sleep 38"}}, 3},
      {"SIGINT", SIGINT, "run_command", {{"command", "sleep 37 & sleep 38"}}, 3},
      {"SIGHUP", SIGHUP, "run_command", {{"command", "sleep 37 & sleep 38"}}, 3},
      // The shell's pipes are closed: the server is waiting for it to exit.
      {"a command that has closed its output", SIGTERM, "run_command",
       {{"command", "exec >/dev/null 2>&1; sleep 39 & sleep 40"}}, 3},
      {"a workflow step", SIGTERM, "run_workflow", {{"workflow_id", ""}}, 3},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    ASSERT_TRUE(server.wait_until_ready());
    Json arguments = c.arguments;
    if (std::string_view(c.tool) == "run_workflow") {
      const ToolResult created = server.call_tool(
          "create_workflow", {{"name", "w"}, {"steps", {{{"name", "s"}, {"command_text", "sleep 41 & sleep 42"}}}}});
      ASSERT_FALSE(created.is_error) << created.value.dump();
      ASSERT_TRUE(created.value.contains("workflow_id")) << created.value.dump();
      arguments["workflow_id"] = created.value["workflow_id"];
    }
    ASSERT_TRUE(server.send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", {{"name", c.tool}, {"arguments", arguments}}}}
                                .dump()));
    std::vector<pid_t> command;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         command.size() < c.processes && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
      command = descendants_of(server.pid());
    }
    ASSERT_EQ(command.size(), c.processes);

    ASSERT_EQ(::kill(server.pid(), c.signal), 0);
    // The server kills the command before it ends, so by its end nothing of
    // the command may run on; a killed process may take a moment to die.
    EXPECT_EQ(server.wait(), 128 + c.signal);
    EXPECT_EQ(server.pending_stdout(), "");
    std::vector<pid_t> left = command;
    for (auto deadline = std::chrono::steady_clock::now() + 1s;
         !left.empty() && std::chrono::steady_clock::now() < deadline;) {
      std::erase_if(left, [](pid_t pid) {
        const std::optional<ProcessEntry> entry = process_entry(pid);
        return !entry || entry->state == 'Z';
      });
      if (!left.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(left, std::vector<pid_t>{});
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

TEST(RunnerEndToEnd, AnIdleServerEndsAtOnceBySignal) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    ASSERT_TRUE(server.wait_until_ready());
    EXPECT_TRUE(server.request("ping").contains("result"));
    ASSERT_EQ(::kill(server.pid(), sig), 0);
    EXPECT_EQ(server.wait(), 128 + sig) << sig;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
