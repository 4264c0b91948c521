// What a stop (SIGTERM while a command runs) does to the command and to
// everything else, and what the reaping of adopted processes does to the
// stop and to requests: through the real server, each scenario in a PID
// namespace of its own where one can be had, so that whatever it starts dies
// with it.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "pid_namespace.hpp"
#include "system/proc.hpp"

namespace tarnwick::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kHelper = TARNWICK_STOP_HELPER_BIN;

std::string sh_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts `argv` as a child of this process, with its standard streams.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "cannot start " << argv[0];
  return pid;
}

// The highest-numbered processor this process may run on.
int last_allowed_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  return last;
}

bool pin(pid_t pid, int cpu) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  return ::sched_setaffinity(pid, sizeof only, &only) == 0;
}

// A process that keeps processor `cpu` busy for at most `longest`.
pid_t keep_busy(int cpu, std::chrono::seconds longest) {
  const auto until = Clock::now() + longest;
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin(0, cpu);
    while (Clock::now() < until) {
    }
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

// The members of the namespace whose parent is `parent`.
std::size_t children_of(pid_t parent) {
  const std::vector<ProcessEntry> all = namespace_processes();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const ProcessEntry& p) { return p.parent == parent; }));
}

// How long after now the server ends, waiting `at_most` for it; nothing
// when it does not end by then. The server is left unreaped.
std::optional<Clock::duration> ends_within(const Server& server, Clock::duration at_most) {
  const auto from = Clock::now();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
      return Clock::now() - from;
    if (Clock::now() - from > at_most) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

// Waits until `ready()` holds, for `at_most`.
template <class Ready>
bool wait_until(Ready&& ready, Clock::duration at_most = kPatience) {
  for (const auto deadline = Clock::now() + at_most; !ready();) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stop pins each process it finds by its /proc directory, then kills it
// and reads its children through the pin, never by its PID alone. A
// process whose parent ignores SIGCHLD is reaped by the
// kernel the moment it dies, and its PID is free at once; a process outside
// the command that takes it must be neither read nor signalled. Here a parent
// that ignores SIGCHLD has 100 children, and its own exit, which first tears
// down a large mapping, outlasts theirs; an outsider, started beside the
// server, takes each PID they free and starts a child of its own at once;
// and the server runs on one processor beside a busy process of its session
// (the scheduler ranks processes by priority within a session), at the
// lowest priority, so that it is held between its steps while those PIDs are
// freed and taken, as on a busy machine.
TEST(StopEndToEnd, NeverTouchesAProcessThatTookAPidTheCommandFreed) {
  constexpr int kRounds = 4;
  constexpr std::size_t kChildren = 100;
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  in_pid_namespace(WithoutNamespace::kSkip, [&] {
    std::size_t took = 0;
    bool touched = false;
    for (int round = 1; round <= kRounds && !touched; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::filesystem::path children = dir / ("children" + std::to_string(round));
      const std::filesystem::path taken = dir / ("taken" + std::to_string(round));
      Server server = Server::on_database(db);
      ASSERT_TRUE(server.wait_until_ready());
      ASSERT_TRUE(server.send_tool_call(
          "run_command", {{"command", "exec " + sh_quoted(kHelper) + " churn " + std::to_string(kChildren) + " " +
                                          sh_quoted(children)}}));
      ASSERT_EQ(listed_processes(children, kChildren).size(), kChildren);

      const int cpu = last_allowed_processor();
      keep_busy(cpu, 60s);
      ASSERT_TRUE(pin(server.pid(), cpu));
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(server.pid()), 19), 0);
      start({kHelper, "take", children.string(), taken.string(), "60"});
      std::this_thread::sleep_for(100ms);
      ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
      EXPECT_EQ(server.wait(), 128 + SIGTERM);
      // A process the server signalled before it ended has had its SIGKILL;
      // it is given a moment to die. Nobody reaps a holder or its child: a
      // killed one stays a zombie.
      std::this_thread::sleep_for(500ms * kSlowdown);

      std::vector<pid_t> holders;
      std::vector<std::pair<pid_t, pid_t>> their_children;
      std::ifstream lines(taken);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what;
        pid_t holder = 0, child = 0;
        words >> what >> holder;
        if (what == "holder") holders.push_back(holder);
        if (what == "child" && words >> child) their_children.emplace_back(holder, child);
      }
      took += holders.size();
      std::vector<pid_t> killed_holders, killed_children;
      for (const pid_t holder : holders) {
        const std::optional<ProcessEntry> now = process_entry(holder);
        if (!now || now->state == 'Z') killed_holders.push_back(holder);
      }
      for (const auto& [holder, child] : their_children) {
        const std::optional<ProcessEntry> now = process_entry(child);
        if (!now || now->state == 'Z' || now->parent != holder) killed_children.push_back(child);
      }
      EXPECT_EQ(killed_holders, std::vector<pid_t>{}) << "outsiders killed, of " << holders.size();
      EXPECT_EQ(killed_children, std::vector<pid_t>{}) << "outsiders' children killed, of " << their_children.size();
      touched = !killed_holders.empty() || !killed_children.empty();
      ASSERT_TRUE(end_namespace_processes());
    }
    // Else the scenario never happened: no freed PID was taken.
    EXPECT_GT(took, 0u);
  });
}

struct PoolCase {
  const char* what;
  const char* launcher;  // how the command starts the pool
  int successors;        // that each member forks before it exits
};

// A pool whose members each fork a successor and exit, 20 ms apart, without
// end: one at a time, or two at a time up to 2000 alive. While the command
// runs, the server reaps the members that exit, a batch at a time; a stop
// must still end the server within 2 s and leave no member alive 3 s after
// the signal.
//
// The session of the pool matters on a kernel with scheduler autogroups
// (/proc/sys/kernel/sched_autogroup_enabled): each session is a group of its
// own, and the processors are shared between the groups first, then between
// the processes of each. Two at a time, the pool keeps some two thousand
// processes runnable, more than the machine can run. In the server's own
// session each of them weighs as much as the server, which then gets a
// sliver of a processor: it waits seconds to be scheduled at all, whatever
// it would do then, and that case can be measured but not held to 2 s.
// Under setsid the pool is one group and the server's session another: the
// server keeps its share, and the stop ends the pool in time. The server
// has a session of its own, apart from the test's, whose own waits and
// measures the pool would otherwise slow down as well.
TEST(StopEndToEnd, EndsAPoolOfSuccessorsInTime) {
  const PoolCase cases[] = {
      {"one at a time, in the server's session", "", 1},
      {"one at a time, under setsid", "setsid ", 1},
      {"two at a time, under setsid", "setsid ", 2},
  };
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.what);
    in_pid_namespace(WithoutNamespace::kSkip, [&] {
      Server server(ServerOptions{.args = {db.string()}, .env = {}, .cwd = {}, .own_session = true});
      ASSERT_TRUE(server.wait_until_ready());
      // The members hold the command's output: the command runs while they
      // do. The pool ends by itself after 30 s, which leaves it half of that
      // to grow.
      ASSERT_TRUE(server.send_tool_call(
          "run_command", {{"command", c.launcher + sh_quoted(kHelper) + " pool " + std::to_string(c.successors) +
                                          " 20 2000 30"}}));
      const std::size_t members = c.successors == 1 ? 1 : 1000;
      const auto pool_members = [&] { return namespace_processes().size() - 1; };  // all but the server
      ASSERT_TRUE(wait_until([&] { return pool_members() >= members; }, 15s));
      // Long enough for the server to be reaping members as they exit.
      std::this_thread::sleep_for(1s);
      const std::size_t before = pool_members();

      const auto sent = Clock::now();
      ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
      const std::optional<Clock::duration> ended = ends_within(server, 3s);
      std::this_thread::sleep_until(sent + 3s);
      std::vector<ProcessEntry> after = namespace_processes();
      std::erase_if(after, [&](const ProcessEntry& p) { return p.pid == server.pid(); });
      EXPECT_TRUE(ended && *ended < 2s) << "the server ended " << (ended ? seconds(*ended) : 3.0)
                                        << (ended ? " s" : " s or more") << " after the signal, with " << before
                                        << " members alive before it";
      EXPECT_EQ(after.size(), 0u) << "members alive 3 s after the signal";
      if (ended) {
        EXPECT_EQ(server.wait(), 128 + SIGTERM);
      } else {
        // The server's session holds the pool too, unless it left by setsid.
        ::kill(-server.pid(), SIGKILL);
        server.wait();
      }
    });
  }
}

// The processor time the process has been given so far: to the nanosecond
// where the kernel keeps that figure, else in clock ticks.
std::chrono::nanoseconds processor_time(pid_t pid) {
  if (const std::optional<Scheduling> scheduling = scheduling_of(pid)) return scheduling->ran;
  const std::optional<ProcessStat> stat = stat_of(pid);
  if (!stat) return {};
  return std::chrono::nanoseconds(static_cast<long long>(stat->utime + stat->stime) * 1'000'000'000 /
                                  ::sysconf(_SC_CLK_TCK));
}

// The slowest answer of one kind of request to one server: how long it took,
// and how much processor time the server was given meanwhile.
struct SlowestAnswer {
  Clock::duration took{};
  std::chrono::nanoseconds processor{};
  std::chrono::nanoseconds waited{};

  template <class Request>
  void time(const Server& server, Request&& request) {
    const std::chrono::nanoseconds given = processor_time(server.pid());
    const std::optional<Scheduling> before = scheduling_of(server.pid());
    const auto asked = Clock::now();
    request();
    if (const Clock::duration now = Clock::now() - asked; now > took) {
      took = now;
      processor = processor_time(server.pid()) - given;
      const std::optional<Scheduling> after = scheduling_of(server.pid());
      waited = before && after ? after->waited - before->waited : std::chrono::nanoseconds{};
    }
  }
};

struct SlowestAnswers {
  SlowestAnswer ping, run;
};

// A pool that an earlier command left churning (two successors each, up to
// 2000 alive, detached under setsid as a daemon is) costs the requests that
// follow nothing they can feel: the server reaps its members as they exit, a
// batch at a time, and a ping and a run_command of `true` are each answered
// within 0.5 s and three times what the same request takes a twin server
// that has no pool to reap, asked at the same moments. The twin's figures
// are the machine's: on a busy one both are slow, and the server's command
// shares its session's part of the processors with the server's reaping,
// which can make it twice as slow. A bound missed once may be the machine's
// doing all the same; a server that holds its requests back misses it every
// time. In the server's own session the pool would take the processors from
// the server (see EndsAPoolOfSuccessorsInTime).
TEST(StopEndToEnd, AnswersWhileAnEarlierCommandsPoolChurns) {
  constexpr int kAttempts = 2;
  const auto bound = [](const SlowestAnswer& twin) { return 500ms + 3 * twin.took; };
  const auto figures = [](const char* what, const SlowestAnswer& pool, const SlowestAnswer& twin) {
    return std::string("the slowest ") + what + " took " + std::to_string(seconds(pool.took)) +
           " s, the server given " + std::to_string(seconds(pool.processor)) + " s of processor meanwhile and waiting " +
           std::to_string(seconds(pool.waited)) + " s for one, against " +
           std::to_string(seconds(twin.took)) + " s for the twin";
  };
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  in_pid_namespace(WithoutNamespace::kSkip, [&] {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      const bool last = attempt == kAttempts;
      // Sessions of their own, apart from the test's and from each other's;
      // the pool dies with the namespace.
      const ServerOptions options{.args = {db.string()}, .env = {}, .cwd = {}, .own_session = true};
      Server server(options);
      Server twin(options);
      ASSERT_TRUE(server.wait_until_ready());
      ASSERT_TRUE(twin.wait_until_ready());
      // It ends by itself after 30 s, which leaves it half of that to grow.
      const ToolResult detached = server.call_tool(
          "run_command", {{"command", "setsid " + sh_quoted(kHelper) + " pool 2 20 2000 30 >/dev/null 2>&1 &"}});
      ASSERT_EQ(detached.value["exit_code"], 0) << detached.value.dump();
      // A thousand members, and the two servers.
      const bool grown = wait_until([] { return namespace_processes().size() >= 1002; }, 15s);
      if (grown) {
        std::this_thread::sleep_for(1s);
      }

      SlowestAnswers pool, alone;
      for (int i = 0; grown && i < 5; ++i) {
        for (auto [asked, slowest] : {std::pair{&server, &pool}, std::pair{&twin, &alone}}) {
          Server& s = *asked;
          slowest->ping.time(s, [&] { EXPECT_TRUE(s.request("ping").contains("result")); });
          slowest->run.time(s, [&] {
            EXPECT_EQ(s.call_tool("run_command", {{"command", "true"}}).value["exit_code"], 0);
          });
        }
        std::this_thread::sleep_for(100ms);
      }
      const bool held = pool.ping.took > bound(alone.ping) || pool.run.took > bound(alone.run);
      ::kill(-server.pid(), SIGKILL);
      server.wait();
      EXPECT_EQ(twin.wait(), 0);
      ASSERT_TRUE(end_namespace_processes());
      if (grown && !held) return;
      if (!last) {
        const std::string seen = grown ? figures("ping", pool.ping, alone.ping) + "; " +
                                             figures("run_command", pool.run, alone.run)
                                       : "the pool did not grow to 1000 members in 15 s";
        std::printf("%s; a starved machine cannot be told from a server that holds requests back: once more\n",
                    seen.c_str());
        // Nothing flushes the body's output at its end.
        std::fflush(stdout);
        continue;
      }
      ASSERT_TRUE(grown) << "the pool did not grow to 1000 members in 15 s, twice";
      EXPECT_LE(pool.ping.took, bound(alone.ping)) << figures("ping", pool.ping, alone.ping);
      EXPECT_LE(pool.run.took, bound(alone.run)) << figures("run_command", pool.run, alone.run);
    }
  });
}

// Memory that runs out as a stop starts to kill leaves nothing of the
// command running: the shell and the three sleeps below it, one of them
// below another, all end.
TEST(StopEndToEnd, KillsEveryProcessOfTheCommandWhenMemoryIsGone) {
#ifndef TARNWICK_KILL_ALLOC_FAULT_SHIM
  GTEST_SKIP() << "the sanitizers' allocator forbids replacing malloc: the shim that fails allocations is not built";
#else
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  in_pid_namespace(WithoutNamespace::kRunHere, [&] {
    Server server(
        ServerOptions{.args = {db.string()}, .env = {{"LD_PRELOAD", TARNWICK_KILL_ALLOC_FAULT_SHIM}}, .cwd = {}});
    ASSERT_TRUE(server.wait_until_ready());
    ASSERT_TRUE(server.send_tool_call("run_command", {{"command", "sleep 601 & (sleep 602 & exec sleep 603) & wait"}}));
    std::vector<pid_t> command;
    ASSERT_TRUE(wait_until([&] { return (command = descendants_of(server.pid())).size() == 4; }));
    std::vector<ProcessEntry> seen;
    for (const pid_t pid : command) {
      if (const std::optional<ProcessEntry> entry = process_entry(pid)) seen.push_back(*entry);
    }
    ASSERT_EQ(seen.size(), 4u);

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    EXPECT_EQ(left_running(seen), std::vector<pid_t>{});
    for (const ProcessEntry& p : seen) kill_if_still_running(p);
  });
#endif
}

// A child of the server from before the command (a job that an earlier
// command detached) that exits and is reaped while the command runs frees its
// PID, which the kernel may give to one of the command's own orphans: a stop
// must end that orphan like any other. The command takes the PID itself.
TEST(StopEndToEnd, KillsTheCommandsOrphanUnderAReapedEarlierChildsPid) {
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  const std::filesystem::path orphan_file = dir / "orphan";
  in_pid_namespace(WithoutNamespace::kSkip, [&] {
    Server server = Server::on_database(db);
    ASSERT_TRUE(server.wait_until_ready());
    const std::optional<ProcessEntry> earlier = detach_a_process(server);
    ASSERT_TRUE(earlier);
    const std::string pid = std::to_string(earlier->pid);
    // Waits until the server has reaped the earlier child; the subshell's
    // job is then the next process, under its PID.
    ASSERT_TRUE(server.send_tool_call(
        "run_command",
        {{"command", "kill " + pid + "; while [ -e /proc/" + pid + " ]; do sleep 0.01; done; (echo " +
                         std::to_string(earlier->pid - 1) + " >/proc/sys/kernel/ns_last_pid; sleep 304 & echo $! >" +
                         sh_quoted(orphan_file) + "); exec sleep 305"}}));
    const std::vector<ProcessEntry> orphan = listed_processes(orphan_file, 1);
    ASSERT_EQ(orphan.size(), 1u);
    ASSERT_EQ(orphan[0].pid, earlier->pid) << "the command's orphan did not get the earlier child's PID";
    ASSERT_TRUE(wait_until([&] {
      const std::optional<ProcessEntry> now = process_entry(orphan[0].pid);
      return now && now->parent == server.pid();
    })) << "the orphan was not adopted";

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    EXPECT_EQ(left_running(orphan), std::vector<pid_t>{});
  });
}

// A job that an earlier command detached keeps leaving orphans that live
// 30 s, one every 2 ms: those that come to the server while a later command
// runs cannot be told from that command's own, so a stop keeps finding new
// ones, and each look costs as much as the thousand that came before. The
// stop still ends in bounded time, with the command, and leaves the job
// itself running.
TEST(StopEndToEnd, LooksForOrphansABoundedNumberOfTimes) {
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  const std::filesystem::path pids = dir / "pids";
  in_pid_namespace(WithoutNamespace::kSkip, [&] {
    Server server = Server::on_database(db);
    ASSERT_TRUE(server.wait_until_ready());
    // Four workers, an orphan every 8 ms each: 4000 orphans at most, over 8 s
    // at least.
    const ToolResult detached = server.call_tool(
        "run_command", {{"command", sh_quoted(kHelper) + " orphans 4 8 30 4000 >/dev/null 2>&1 & echo $!"}});
    ASSERT_TRUE(detached.value["stdout"].is_string()) << detached.value.dump();
    const std::optional<ProcessEntry> job = process_entry(std::stoi(detached.value["stdout"].get<std::string>()));
    ASSERT_TRUE(job);
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()) >= 1000; }));

    ASSERT_TRUE(server.send_tool_call(
        "run_command", {{"command", "sleep 306 & echo $! >" + sh_quoted(pids) + "; (sleep 307 & echo $! >>" +
                                        sh_quoted(pids) + "); wait"}}));
    const std::vector<ProcessEntry> started = listed_processes(pids, 2);
    std::this_thread::sleep_for(200ms);
    const StopFigures stop = stop_and_measure(server, SIGTERM);
    EXPECT_LT(stop.wall - stop.waited, 5s * kSlowdown)
        << "the stop took " << stop.wall.count() << " s, " << stop.waited.count() << " s of it waiting for a processor";
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    EXPECT_EQ(left_running(started), std::vector<pid_t>{});
    EXPECT_TRUE(still_running(*job));
  });
}

// The processes of the namespace still running, the server left out, with
// their PIDs and states for a failure's message.
std::string running_but(pid_t server, std::vector<ProcessEntry>* left = nullptr) {
  std::vector<ProcessEntry> now = namespace_processes();
  std::erase_if(now, [&](const ProcessEntry& p) { return p.pid == server; });
  std::string text;
  for (const ProcessEntry& p : now) text += " " + std::to_string(p.pid) + p.state;
  if (left != nullptr) *left = std::move(now);
  return text;
}

struct ShapeCase {
  const char* what;
  std::string command;
};

// A process whose main thread has ended (pthread_exit) while another thread
// runs on shows as a zombie in /proc, yet it lives, and so do its children.
// A stop kills it and takes its children, wherever it runs: nothing of it is
// left 3 s after the signal.
TEST(StopEndToEnd, EndsAProcessWhoseMainThreadHasEnded) {
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  const std::filesystem::path pids = dir / "pids";
  const std::string program = sh_quoted(kHelper) + " zleader 120 " + sh_quoted(pids);
  const ShapeCase cases[] = {
      {"in the background", program + " & wait"},
      {"as the command", "exec " + program},
      {"below a second shell", "sh -c \"" + program + " & wait\" & wait"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pids);
    in_pid_namespace(WithoutNamespace::kSkip, [&] {
      Server server = Server::on_database(db);
      ASSERT_TRUE(server.wait_until_ready());
      ASSERT_TRUE(server.send_tool_call("run_command", {{"command", c.command}}));
      const std::vector<ProcessEntry> started = listed_processes(pids, 2);
      ASSERT_EQ(started.size(), 2u);
      // The scenario: the main thread has ended, its other thread runs.
      std::optional<ProcessEntry> leader;
      ASSERT_TRUE(wait_until([&] { return (leader = process_entry(started[0].pid)) && leader->state == 'Z'; }));
      ASSERT_GE(leader->threads, 2);

      const auto sent = Clock::now();
      ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
      EXPECT_TRUE(ends_within(server, 3s)) << "the server did not end within 3 s of the signal";
      std::this_thread::sleep_until(sent + 3s);
      std::vector<ProcessEntry> left;
      const std::string listed = running_but(server.pid(), &left);
      EXPECT_EQ(left.size(), 0u) << "running 3 s after the signal:" << listed;
      EXPECT_EQ(server.wait(), 128 + SIGTERM);
    });
  }
}

// A chain of processes, each the child of the one before, goes far deeper
// than the pins a stop's walk holds (32 levels) and than eight looks of that
// depth reach. The stop ends it whole, and in time.
TEST(StopEndToEnd, EndsAChainOfAnyLength) {
  constexpr std::size_t kLength = 300;
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  const std::filesystem::path last = dir / "last";
  in_pid_namespace(WithoutNamespace::kSkip, [&] {
    Server server = Server::on_database(db);
    ASSERT_TRUE(server.wait_until_ready());
    ASSERT_TRUE(server.send_tool_call(
        "run_command",
        {{"command", "exec " + sh_quoted(kHelper) + " chain " + std::to_string(kLength) + " 120 " + sh_quoted(last)}}));
    ASSERT_EQ(listed_processes(last, 1).size(), 1u);
    ASSERT_EQ(namespace_processes().size(), kLength + 1) << "the chain and the server";

    const StopFigures stop = stop_and_measure(server, SIGTERM);
    EXPECT_LT(stop.wall, 2s * kSlowdown) << "the stop took " << stop.wall.count() << " s";
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    // Those it killed are given a while to die; one it missed lives 120 s.
    std::vector<ProcessEntry> left;
    std::string listed;
    wait_until([&] { return (listed = running_but(server.pid(), &left)).empty(); }, kPatience / 4);
    EXPECT_EQ(left.size(), 0u) << "of " << kLength << ", running after the stop:" << listed;
  });
}

// The real user id of a process, from /proc/PID/status.
std::optional<uid_t> real_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// A program that made itself root (setuid root, then setuid(0)) may not be
// signalled by a server that runs as a user: its kill is refused. That is no
// exit, and the stop does not wait for one, which would hold it for the
// whole second it gives exits; and the program lives, so its PID is its own,
// and its children are still found below it and killed, as is the rest of
// the command. Each shape runs once with the setuid copy and once with a
// plain copy, which its user may kill, as the baseline of the stop's time.
TEST(StopEndToEnd, LeavesOnlyAProcessItMayNotSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a setuid-root program and run the server as a user";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  // The user's own directory, below one it can reach.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const std::filesystem::path home = dir / "user";
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  struct statvfs mount {};
  ASSERT_EQ(::statvfs(home.c_str(), &mount), 0);
  if ((mount.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << home << " is on a file system mounted nosuid";
  const std::filesystem::path setuid_copy = home / "setuid_helper";
  const std::filesystem::path plain_copy = home / "plain_helper";
  for (const auto& [copy, mode] : {std::pair{setuid_copy, 04755}, std::pair{plain_copy, 0755}}) {
    std::filesystem::copy_file(kHelper, copy);
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(copy.c_str(), static_cast<mode_t>(mode)), 0);
  }
  const std::filesystem::path db = create_database(home);
  ASSERT_EQ(::chown(db.c_str(), kUser, kUser), 0);
  const std::filesystem::path pids = home / "pids";

  struct SetuidCase {
    const char* what;
    const char* before;  // the command, up to the program
    const char* after;   // and after it
  };
  const SetuidCase cases[] = {
      {"beside a sleep", "", " & sleep 307 & wait"},
      {"orphaned", "(", " &); sleep 308"},
      {"as the command", "exec ", ""},
  };
  for (const SetuidCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both runs in one namespace, whose body the measures must not leave.
    in_pid_namespace(
        WithoutNamespace::kSkip,
        [&] {
          std::optional<Clock::duration> took[2];
          for (const bool setuid : {false, true}) {
            SCOPED_TRACE(setuid ? "setuid root" : "plain");
            std::filesystem::remove(pids);
            Server server(ServerOptions{
                .args = {db.string()},
                .env = {},
                .cwd = {},
                .launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                             "--regid=" + std::to_string(kUser), "--clear-groups", "--", TARNWICK_MCP_BIN}});
            ASSERT_TRUE(server.wait_until_ready());
            const std::string command = c.before + sh_quoted(setuid ? setuid_copy : plain_copy) + " suid 60 " +
                                        sh_quoted(pids) + c.after;
            ASSERT_TRUE(server.send_tool_call("run_command", {{"command", command}}));
            const std::vector<ProcessEntry> started = listed_processes(pids, 2);
            ASSERT_EQ(started.size(), 2u);
            const ProcessEntry program = started[0];
            // The scenario: root in full, or the user.
            ASSERT_EQ(real_uid(program.pid), setuid ? 0 : kUser);
            ASSERT_EQ(real_uid(started[1].pid), kUser);
            std::vector<ProcessEntry> command_processes;
            (void)running_but(server.pid(), &command_processes);
            std::erase_if(command_processes, [&](const ProcessEntry& p) { return setuid && p.pid == program.pid; });

            ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
            std::optional<Clock::duration>& ended = took[setuid ? 1 : 0];
            ended = ends_within(server, 5s);
            EXPECT_TRUE(ended) << "the server did not end within 5 s of the signal";
            EXPECT_EQ(left_running(command_processes), std::vector<pid_t>{});
            if (setuid) {
              EXPECT_TRUE(still_running(program)) << "the setuid program was killed";
            }
            ::kill(program.pid, SIGKILL);
            EXPECT_EQ(server.wait(), 128 + SIGTERM);
          }
          ASSERT_TRUE(took[0] && took[1]);
          // A stop that waited for the program would take the second it
          // gives exits on top of the baseline.
          EXPECT_LT(*took[1], *took[0] + 500ms) << "the stop took " << seconds(*took[1]) << " s, against "
                                                << seconds(*took[0]) << " s without the setuid bit";
        },
        NamespaceUser::kHost);
  }
}

}  // namespace
}  // namespace tarnwick::e2e
