// The runner inside the real server: the child's stdin is never the protocol
// stream, the policy file next to the database applies, the server does not
// let a tool kill it, and stopping the server stops the command it runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/proc.hpp"
#include "harness.hpp"
#include "sql.hpp"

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
    ASSERT_TRUE(server.send_tool_call(c.tool, arguments));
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

struct OrphanShape {
  const char* what;
  const char* tool;
  std::string command;  // writes the PIDs of the processes a stop must end to {pids}
  std::size_t processes;
};

// A stop ends every process that the running command started, whether its
// parent is still there or not, and leaves alone a process that an earlier
// command detached. Sent to the server's process group, as a terminal's
// Ctrl-C is, the signal reaches the command as well: its shell dies at once,
// and its jobs, which ignore SIGINT as a shell starts them, are adopted
// before the server looks for them; that race takes several rounds to show.
TEST(RunnerEndToEnd, AStopEndsTheOrphansOfTheCommand) {
  const OrphanShape shapes[] = {
      {"the shell has exited; its job holds the output", "run_command", "sleep 301 & echo $! >>{pids}; exit 0", 1},
      {"a job holds the output after the last line", "run_command", "sleep 97 & echo $! >>{pids}; echo started", 1},
      {"the job of a subshell that has exited", "run_command",
       "(sleep 302 & echo $! >>{pids}); echo $$ >>{pids}; sleep 1302", 2},
      {"jobs that the shell waits for", "run_command",
       "sleep 310 & echo $! >>{pids}; sleep 311 & echo $! >>{pids}; wait", 2},
      {"jobs of a recipe's command", "run_recipe",
       "sleep 312 & echo $! >>{pids}; sleep 313 & echo $! >>{pids}; wait", 2},
  };
  constexpr int kGroupRounds = 3;
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  int round = 0;
  for (const OrphanShape& shape : shapes) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      for (const bool to_group : {false, true}) {
        for (int n = 0; n < (to_group ? kGroupRounds : 1); ++n) {
          SCOPED_TRACE(std::string(shape.what) + ", " + strsignal(sig) + (to_group ? " to the group" : " to the server"));
          const std::filesystem::path pids = dir / ("pids" + std::to_string(++round));
          std::string command = shape.command;
          for (std::size_t at; (at = command.find("{pids}")) != std::string::npos;)
            command.replace(at, 6, "'" + pids.string() + "'");

          Server server(ServerOptions{.args = {db.string()}, .env = {}, .cwd = {}, .own_process_group = true});
          ASSERT_TRUE(server.wait_until_ready());
          const std::optional<ProcessEntry> detached = detach_a_process(server);
          ASSERT_TRUE(detached);
          Json arguments = {{"command", command}};
          if (std::string_view(shape.tool) == "run_recipe") {
            const ToolResult created = server.call_tool(
                "create_recipe", {{"title", "jobs"}, {"commands", {{{"command_text", command}}}}});
            ASSERT_TRUE(created.value.contains("id")) << created.value.dump();
            arguments = {{"recipe_id", created.value["id"]}};
          }
          ASSERT_TRUE(server.send_tool_call(shape.tool, arguments));
          const std::vector<ProcessEntry> started = listed_processes(pids, shape.processes);

          ASSERT_EQ(::kill(to_group ? -server.pid() : server.pid(), sig), 0);
          EXPECT_EQ(server.wait(), 128 + sig);
          EXPECT_EQ(left_running(started), std::vector<pid_t>{});
          // SIGTERM to the group ends the detached process itself; the
          // others it ignores, as nohup and a shell's job do.
          if (!(to_group && sig == SIGTERM)) {
            EXPECT_TRUE(still_running(*detached));
          }
          for (const ProcessEntry& p : started) kill_if_still_running(p);
          kill_if_still_running(*detached);
        }
      }
    }
  }
}

// The server adopts what its commands detach, and reaps each of those
// processes when it exits: while the server is idle, and while a later
// command runs, however many there are.
TEST(RunnerEndToEnd, AdoptedProcessesThatExitAreReaped) {
  constexpr int kDetached = 20;
  const std::string detach =
      "for i in $(seq " + std::to_string(kDetached) + "); do (sleep 1 >/dev/null 2>&1 & echo $!); done";
  for (const bool while_a_command_runs : {false, true}) {
    SCOPED_TRACE(while_a_command_runs ? "while a command runs" : "while the server is idle");
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    const ToolResult detached = server.call_tool("run_command", {{"command", detach}});
    ASSERT_TRUE(detached.value.contains("stdout")) << detached.value.dump();
    std::vector<ProcessEntry> processes;
    std::string pids;
    std::istringstream listed(detached.value["stdout"].get<std::string>());
    for (pid_t pid = 0; listed >> pid;) {
      pids += " " + std::to_string(pid);
      if (const std::optional<ProcessEntry> entry = process_entry(pid)) processes.push_back(*entry);
    }
    ASSERT_EQ(std::count(pids.begin(), pids.end(), ' '), kDetached) << detached.value.dump();
    if (while_a_command_runs) {
      // Ends once every one of them has exited, and is a zombie until reaped.
      const std::string wait_for_exits = "for p in" + pids +
                                         "; do while [ -e /proc/$p ] && [ \"$(cut -d' ' -f3 /proc/$p/stat)\" != Z ]; "
                                         "do sleep 0.05; done; done";
      EXPECT_EQ(server.call_tool("run_command", {{"command", wait_for_exits}}).value["exit_code"], 0);
    }
    std::vector<pid_t> left;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;;) {
      left.clear();
      for (const ProcessEntry& p : processes) {
        const std::optional<ProcessEntry> now = process_entry(p.pid);
        if (now && now->start == p.start) left.push_back(p.pid);
      }
      if (left.empty() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(left, std::vector<pid_t>{});
    EXPECT_TRUE(server.request("ping").contains("result"));
    EXPECT_EQ(server.wait(), 0);
  }
}

// Processes that earlier commands detached keep leaving orphans that exit,
// as daemons and dev servers do. Each exit comes to the server, which must
// reap them all without any of them cutting short its wait for a lock that
// the desktop application holds; and a stop still ends the running command.
TEST(RunnerEndToEnd, AdoptedProcessesThatExitLeaveTheStoresWaitForALockWhole) {
  constexpr auto kHeld = 2s;
  for (const std::string journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const std::filesystem::path db = create_database(dir.path());
    exec_sql(db, "PRAGMA journal_mode=" + journal);
    Server server = Server::on_database(db);
    // An orphan every few milliseconds, each exiting at once.
    const ToolResult factory = server.call_tool(
        "run_command", {{"command", "(while :; do (sleep 0.001 &); sleep 0.002; done) >/dev/null 2>&1 & echo $!"}});
    ASSERT_TRUE(factory.value.contains("stdout")) << factory.value.dump();
    const std::optional<ProcessEntry> orphans = process_entry(std::stoi(factory.value["stdout"].get<std::string>()));
    ASSERT_TRUE(orphans);

    sqlite3* application = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &application), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(application, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto locked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.send_tool_call("create_recipe", {{"title", "t"}, {"commands", {{{"command_text", "ls"}}}}}));
    std::this_thread::sleep_until(locked_at + kHeld);
    // The server is still waiting: it has not given up on the lock.
    EXPECT_EQ(server.pending_stdout(), "");
    ASSERT_EQ(sqlite3_exec(application, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(application);
    const std::optional<std::string> line = server.read_line();
    ASSERT_TRUE(line);
    const Json response = parse_line(*line);
    ASSERT_TRUE(response.contains("result")) << *line;
    EXPECT_EQ(response["result"]["isError"], false) << *line;
    EXPECT_GE(std::chrono::steady_clock::now() - locked_at, kHeld) << *line;
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM immutable_recipes WHERE title = 't'"), "1");

    // Idle, the server reaps them as they come: the zombies among its
    // children stay few, however many orphans exit.
    std::size_t zombies = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
      zombies = 0;
      for (const ProcessEntry& p : process_table()) zombies += p.parent == server.pid() && p.state == 'Z';
      if (zombies < 5) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(zombies, 5u);

    const std::filesystem::path pids = dir.path() / "pids";
    ASSERT_TRUE(server.send_tool_call(
        "run_command", {{"command", "sleep 314 & echo $! >>'" + pids.string() + "'; (sleep 315 & echo $! >>'" +
                                        pids.string() + "'); wait"}}));
    const std::vector<ProcessEntry> started = listed_processes(pids, 2);
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    EXPECT_EQ(left_running(started), std::vector<pid_t>{});
    // Detached by an earlier command, the process that makes the orphans is
    // not the stopped command's.
    EXPECT_TRUE(still_running(*orphans));
    for (const ProcessEntry& p : started) kill_if_still_running(p);
    kill_if_still_running(*orphans);
  }
}

// The zombies among the server's children, sampled every 0.2 s for as long
// as `go_on()` says: the most seen at once.
template <class GoOn>
std::size_t most_zombies_while(pid_t server, GoOn&& go_on) {
  std::size_t most = 0;
  while (go_on()) {
    std::size_t zombies = 0;
    for_each_child(server, [&](pid_t pid) {
      const std::optional<ProcessStat> stat = stat_of(pid);
      zombies += stat && stat->state == 'Z';
    });
    most = std::max(most, zombies);
    std::this_thread::sleep_for(200ms);
  }
  return most;
}

// A job that an earlier command detached and that leaves a short-lived
// orphan every few milliseconds, as a watcher that runs `sh -c 'x &'` does.
std::optional<ProcessEntry> start_an_orphaning_job(Server& server) {
  const ToolResult r = server.call_tool(
      "run_command", {{"command", "(while :; do (sleep 0.001 &); sleep 0.003; done) >/dev/null 2>&1 & echo $!"}});
  if (!r.value.contains("stdout") || !r.value["stdout"].is_string()) {
    ADD_FAILURE() << r.value.dump();
    return std::nullopt;
  }
  return process_entry(std::stoi(r.value["stdout"].get<std::string>()));
}

// The server reaps what it adopted while a command runs too: no pile of
// zombies holds PIDs the machine needs, however long the command runs.
TEST(RunnerEndToEnd, ZombiesStayFewWhileACommandRuns) {
  constexpr std::size_t kFew = 200;
  {
    // Five times the bound: a server that reaps nothing while a command runs
    // keeps every one a zombie. More only makes the command take minutes on
    // a busy machine.
    SCOPED_TRACE("a command that double-forks 1000 short processes");
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    const std::filesystem::path done = dir / "done";
    ASSERT_TRUE(server.wait_until_ready());
    ASSERT_TRUE(server.send_tool_call("run_command", {{"command",
                                                       "i=0; while [ $i -lt 1000 ]; do (true &); "
                                                       "i=$((i+1)); done; sleep 2.5; : >'" +
                                                           done.string() + "'"}}));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    EXPECT_LT(most_zombies_while(server.pid(),
                                 [&] {
                                   return !std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline;
                                 }),
              kFew);
    const std::optional<std::string> line = server.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(parse_line(*line)["result"]["isError"], false) << *line;
    EXPECT_EQ(server.wait(), 0);
  }
  {
    SCOPED_TRACE("15 s of a command while an earlier job orphans a process every 3 ms");
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    const std::optional<ProcessEntry> orphaning = start_an_orphaning_job(server);
    ASSERT_TRUE(orphaning);
    const std::filesystem::path pids = dir / "pids";
    ASSERT_TRUE(server.send_tool_call(
        "run_command", {{"command", "(sleep 401 & echo $! >>'" + pids.string() + "'); sleep 402 & echo $! >>'" +
                                        pids.string() + "'; wait"}}));
    const std::vector<ProcessEntry> started = listed_processes(pids, 2);
    const auto until = std::chrono::steady_clock::now() + 15s;
    EXPECT_LT(most_zombies_while(server.pid(), [&] { return std::chrono::steady_clock::now() < until; }), kFew);

    // What piled up meanwhile costs the stop nothing: it ends the command
    // and its orphan at once, and leaves the earlier job running.
    const StopFigures stop = stop_and_measure(server, SIGTERM);
    EXPECT_LT(stop.processor, 0.5s * kSlowdown);
    EXPECT_LT(stop.wall - stop.waited, 5s * kSlowdown)
        << "the stop took " << stop.wall.count() << " s, " << stop.waited.count() << " s of it waiting for a processor";
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    EXPECT_EQ(left_running(started), std::vector<pid_t>{});
    EXPECT_TRUE(still_running(*orphaning));
    for (const ProcessEntry& p : started) kill_if_still_running(p);
    kill_if_still_running(*orphaning);
  }
}

// By the time the server has ended, the stopped command's processes have
// exited, not only been signalled: a host that starts the server again at
// once finds the ports and files they held free. One that holds 100 MB takes
// a while to free it as it exits, and a process below it comes to the server
// only then.
TEST(RunnerEndToEnd, AStoppedCommandHasExitedByTheServersEnd) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  const std::filesystem::path pids = dir / "pids";
  ASSERT_TRUE(server.wait_until_ready());
  // The heavy process writes its PID, then starts a sleeping one below it.
  const std::string heavy = R"(perl -e '$heavy = "x" x 100e6; open(my $f, ">>", $ARGV[0]); print $f "$$\n"; )"
                            R"(close($f); system("sh", "-c", q{sleep 404 & echo $! >>"$0"; wait}, $ARGV[0])' )";
  ASSERT_TRUE(server.send_tool_call("run_command", {{"command", heavy + "'" + pids.string() + "'; wait"}}));
  const std::vector<ProcessEntry> started = listed_processes(pids, 2);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(), 128 + SIGTERM);
  for (const ProcessEntry& p : started) {
    const std::optional<ProcessEntry> now = process_entry(p.pid);
    EXPECT_FALSE(now && now->start == p.start && now->state != 'Z') << p.pid << " still runs";
  }
  for (const ProcessEntry& p : started) kill_if_still_running(p);
}

// A stop only ever kills: a server that is itself killed at any instant of
// its stop, as a host does some time after SIGTERM, leaves the command's
// processes running or ended, never stopped.
TEST(RunnerEndToEnd, AServerKilledDuringItsStopLeavesNoProcessStopped) {
  constexpr std::size_t kProcesses = 300;
  const std::optional<std::chrono::microseconds> kill_after[] = {std::nullopt, 500us, 2ms, 10ms};
  for (const std::optional<std::chrono::microseconds>& after : kill_after) {
    SCOPED_TRACE(after ? "SIGKILL " + std::to_string(after->count()) + " us after SIGTERM" : "SIGTERM alone");
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    ASSERT_TRUE(server.wait_until_ready());
    ASSERT_TRUE(server.send_tool_call(
        "run_command", {{"command", "for i in $(seq " + std::to_string(kProcesses) + "); do sleep 403 & done; wait"}}));
    std::vector<pid_t> command;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         command.size() < kProcesses + 1 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      command = descendants_of(server.pid());
    }
    ASSERT_EQ(command.size(), kProcesses + 1);
    std::vector<ProcessEntry> seen;
    for (const pid_t pid : command) {
      if (const std::optional<ProcessEntry> entry = process_entry(pid)) seen.push_back(*entry);
    }

    if (after) {
      ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
      std::this_thread::sleep_for(*after);
      ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
      const int status = server.wait();
      EXPECT_TRUE(status == 128 + SIGKILL || status == 128 + SIGTERM) << status;
    } else {
      // Its cost is that of the command's processes: some 50 ms of processor
      // time on an idle machine, several times that on a busy one.
      const StopFigures stop = stop_and_measure(server, SIGTERM);
      EXPECT_LT(stop.processor, 0.5s * kSlowdown);
      EXPECT_EQ(server.wait(), 128 + SIGTERM);
      EXPECT_EQ(left_running(seen), std::vector<pid_t>{});
    }
    std::vector<pid_t> stopped;
    for (const ProcessEntry& p : seen) {
      const std::optional<ProcessEntry> now = process_entry(p.pid);
      if (now && now->start == p.start && (now->state == 'T' || now->state == 't')) stopped.push_back(p.pid);
    }
    EXPECT_EQ(stopped, std::vector<pid_t>{});
    for (const ProcessEntry& p : seen) {
      if (still_running(p)) {
        ::kill(p.pid, SIGKILL);
        ::kill(p.pid, SIGCONT);
      }
    }
  }
}

// Reaping while a command runs takes the exit of every adopted process as
// it comes, and never the shell's: its status reaches the answer, whether it
// exits with the command's output or before a job that holds it.
TEST(RunnerEndToEnd, ExitCodesStayRightWhileAdoptedProcessesExit) {
  const std::pair<const char*, int> cases[] = {
      {"exit 7", 7}, {"kill -9 $$", -1}, {"sleep 0.3 >/dev/null & exit 5", 5}, {"(sleep 0.2 &); exit 6", 6}};
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  const std::optional<ProcessEntry> orphaning = start_an_orphaning_job(server);
  ASSERT_TRUE(orphaning);
  for (int round = 0; round < 5; ++round) {
    for (const auto& [command, exit_code] : cases) {
      const ToolResult r = server.call_tool("run_command", {{"command", command}});
      EXPECT_EQ(r.value["exit_code"], exit_code) << command << ": " << r.value.dump();
    }
  }
  EXPECT_TRUE(server.request("ping").contains("result"));
  EXPECT_EQ(server.wait(), 0);
  kill_if_still_running(*orphaning);
}

// The server blocks SIGCHLD and ignores SIGPIPE and SIGXFSZ; none of that
// may reach a command, which must start as it would from a terminal.
TEST(RunnerEndToEnd, ACommandStartsWithNoSignalBlockedOrIgnored) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  const ToolResult r = server.call_tool("run_command", {{"command", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}});
  ASSERT_TRUE(r.value["stdout"].is_string()) << r.value.dump();
  const std::string status = r.value["stdout"].get<std::string>();
  ASSERT_EQ(status.size(), 2 * 25u) << status;
  EXPECT_EQ(status.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // Bits are signal number - 1. glibc ignores its own two signals, 32 and
  // 33, in a child it spawns.
  EXPECT_EQ(std::stoull(status.substr(33, 16), nullptr, 16) & ~(3ull << 31), 0u) << status;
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
