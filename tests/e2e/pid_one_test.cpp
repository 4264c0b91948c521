// The server as PID 1 of a PID namespace, as a container's entry point makes
// it: every orphan of the namespace comes to it, not only those of its own
// descendants, and so do those of processes that joined the namespace from
// outside (nsenter, an exec into the container). Each scenario runs in a PID
// namespace of its own, inside which the server is PID 1 of a second one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "pid_namespace.hpp"

namespace tarnwick::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path kUnshare = "/usr/bin/unshare";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The server as PID 1 of a new PID namespace with a /proc of its own, as a
// container runtime starts its entry point. unshare(1) waits for it and ends
// as it does.
Server start_as_pid_one(const std::filesystem::path& db) {
  return Server(ServerOptions{
      .args = {db.string()},
      .env = {},
      .cwd = {},
      .launcher = {kUnshare.string(), "--pid", "--fork", "--mount-proc", "--kill-child", TARNWICK_MCP_BIN},
  });
}

// The PIDs a process has in each namespace it is in, outermost first, as
// /proc/PID/status gives them.
std::vector<pid_t> namespace_pids(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::vector<pid_t> pids;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    for (pid_t n = 0; numbers >> n;) pids.push_back(n);
  }
  return pids;
}

// The ready server below its launcher, by its PID here, once it is PID 1 of
// its own namespace; nothing, with a failure, otherwise.
std::optional<pid_t> pid_one_below(const Server& launcher) {
  for (const ProcessEntry& p : process_table()) {
    if (p.parent != launcher.pid()) continue;
    const std::vector<pid_t> pids = namespace_pids(p.pid);
    if (!pids.empty() && pids.back() == 1) return p.pid;
    ADD_FAILURE() << "the server is not PID 1 of its namespace";
    return std::nullopt;
  }
  ADD_FAILURE() << "no server below the launcher";
  return std::nullopt;
}

// The children of `parent`: those exited and unreaped, or those running.
std::vector<ProcessEntry> children_of(pid_t parent, bool zombies) {
  std::vector<ProcessEntry> children = process_table();
  std::erase_if(children, [&](const ProcessEntry& p) { return p.parent != parent || (p.state == 'Z') != zombies; });
  return children;
}

// How long a living orphan lives at most, unless its namespace ends first.
constexpr unsigned kOrphanLifetime = 120;

// Does what a process started from outside the server's namespace does, as
// nsenter does: joins the namespace of the server (PID 1 there), then forks
// a process in it, which leaves `zombies` children exited and unreaped, and
// `living` children that sleep, and exits. Its children come to the server,
// its namespace's init, though none of them descends from it. Gives once
// they have; false, with a failure, when a step failed.
bool leave_orphans_from_outside(pid_t server, int zombies, int living) {
  const std::string ns_path = "/proc/" + std::to_string(server) + "/ns/pid";
  const int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) {
    ADD_FAILURE() << "cannot open " << ns_path << ": " << std::strerror(errno);
    return false;
  }
  // The exit status of the process outside names the step that failed.
  enum Step { kDone, kJoin, kFork, kWait };
  const pid_t outside = ::fork();
  if (outside == 0) {
    // Only its children are in the namespace joined.
    if (::setns(ns, CLONE_NEWPID) != 0) ::_exit(kJoin);
    // What it leaves keeps none of the test's descriptors, the server's
    // standard input above all, which would keep the server from its end.
    ::close_range(3, ~0U, 0);
    const pid_t inside = ::fork();
    if (inside < 0) ::_exit(kFork);
    if (inside == 0) {
      for (int i = 0; i < zombies + living; ++i) {
        const pid_t child = ::fork();
        if (child < 0) ::_exit(kFork);
        if (child == 0) {
          if (i < zombies) ::_exit(0);
          ::alarm(kOrphanLifetime);
          for (;;) ::pause();
        }
        // Exited, and left unreaped.
        siginfo_t info{};
        while (i < zombies && ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0)
          if (errno != EINTR) ::_exit(kWait);
      }
      ::_exit(kDone);
    }
    int status = 0;
    while (::waitpid(inside, &status, 0) < 0)
      if (errno != EINTR) ::_exit(kWait);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kWait);
  }
  ::close(ns);
  if (outside < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    return false;
  }
  int status = 0;
  while (::waitpid(outside, &status, 0) < 0 && errno == EINTR) {
  }
  const int step = WIFEXITED(status) ? WEXITSTATUS(status) : kWait;
  static const char* const kWhat[] = {"", "setns into the server's PID namespace", "fork", "wait"};
  EXPECT_EQ(step, kDone) << "leaving orphans from outside failed at: " << kWhat[std::min(step, int{kWait})];
  return step == kDone;
}

// Runs `body` with the server started as PID 1 of a PID namespace of its
// own, inside one of the test's, and that PID as the test's namespace sees it.
void as_pid_one(const std::filesystem::path& db, const std::function<void(Server&, pid_t)>& body) {
  in_pid_namespace(WithoutNamespace::kSkip, [&] {
    if (!std::filesystem::exists(kUnshare)) GTEST_SKIP() << kUnshare << " (util-linux) is not installed";
    Server server = start_as_pid_one(db);
    ASSERT_TRUE(server.wait_until_ready());
    const std::optional<pid_t> pid_one = pid_one_below(server);
    ASSERT_TRUE(pid_one);
    body(server, *pid_one);
  });
}

// Zombies that processes from outside leave to an idle server as PID 1 are
// reaped as they come, without a request to wake it; and before it reads the
// next request, however late it is scheduled.
TEST(PidOneEndToEnd, ReapsWhatProcessesFromOutsideLeaveWhileIdle) {
  constexpr int kZombies = 20;
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  as_pid_one(db, [&](Server& server, pid_t pid_one) {

    // The bound is the run's own: how long the server takes to wake for a
    // ping (which also puts it past its first request, after which it waits
    // for requests as it does between any two), and at least a second. A
    // burst of load just as the zombies come can still hold the server off
    // the processors for longer, so a miss is tried once more; a server that
    // does not reap while idle misses however long it is given.
    for (int round = 1; round <= 2; ++round) {
      Clock::duration slowest_ping{};
      for (int i = 0; i < 5; ++i) {
        const auto asked = Clock::now();
        ASSERT_TRUE(server.request("ping").contains("result"));
        slowest_ping = std::max(slowest_ping, Clock::now() - asked);
      }
      const Clock::duration bound = std::max<Clock::duration>(1s, 20 * slowest_ping);
      ASSERT_TRUE(leave_orphans_from_outside(pid_one, kZombies, 0));
      const auto left = Clock::now();
      std::size_t zombies = 0;
      while ((zombies = children_of(pid_one, true).size()) > 0 && Clock::now() - left < bound)
        std::this_thread::sleep_for(1ms);
      const Clock::duration took = Clock::now() - left;
      if (zombies == 0) {
        std::printf("an idle server as PID 1 reaped %d zombies from outside within %.1f ms\n", kZombies,
                    1000 * seconds(took));
        std::fflush(stdout);
        break;
      }
      if (round == 2)
        ADD_FAILURE() << zombies << " zombies under the idle server " << seconds(took) << " s after the last of "
                      << kZombies << " came to it (bound " << seconds(bound) << " s, twice)";
    }

    // A living orphan shows that what the outside leaves does come to the
    // server; the zombies beside it must be gone once a ping is answered.
    ASSERT_TRUE(leave_orphans_from_outside(pid_one, kZombies, 1));
    EXPECT_EQ(children_of(pid_one, false).size(), 1u) << "the living orphan did not come to the server";
    EXPECT_TRUE(server.request("ping").contains("result"));
    EXPECT_EQ(children_of(pid_one, true).size(), 0u) << "zombies left under the server after a ping";
  });
}

// An orphan from outside that came to the server before a command is not the
// command's: a stop of that command kills the command's processes and spares
// it. As PID 1 the server's end ends its namespace, and the kernel then kills
// whatever is left in it, so the orphan is looked at where the server's exit
// starts, before that: the test traces the server, which stops there.
TEST(PidOneEndToEnd, AStopSparesAnOrphanFromOutside) {
  TempDir dir;
  const std::filesystem::path db = create_database(dir.path());
  const std::filesystem::path started = dir / "started";
  as_pid_one(db, [&](Server& server, pid_t pid_one) {
    ASSERT_TRUE(server.request("ping").contains("result"));
    // Zombies too, which the server reaps before the command, or meets
    // during the stop.
    ASSERT_TRUE(leave_orphans_from_outside(pid_one, 3, 1));
    const std::vector<ProcessEntry> orphan = children_of(pid_one, false);
    ASSERT_EQ(orphan.size(), 1u) << "the orphan did not come to the server";

    ASSERT_TRUE(server.send_tool_call("run_command",
                                      {{"command", "sleep 313 & echo started >'" + started.string() + "'; wait"}}));
    const auto command_started = [&] {
      std::ifstream in(started);
      std::string word;
      return static_cast<bool>(in >> word) && word == "started";
    };
    for (const auto deadline = Clock::now() + kPatience; !command_started();) {
      const std::optional<ProcessEntry> server_now = process_entry(pid_one);
      if (!server_now || server_now->state == 'Z' || Clock::now() > deadline) {
        const int status = server.wait();
        FAIL() << "the command did not start; the server ended with status " << status
               << ", its standard error: " << server.stderr_text();
      }
      std::this_thread::sleep_for(10ms);
    }
    std::vector<ProcessEntry> command;
    for (const pid_t pid : descendants_of(pid_one)) {
      const std::optional<ProcessEntry> p = process_entry(pid);
      if (p && p->pid != orphan[0].pid) command.push_back(*p);
    }
    ASSERT_EQ(command.size(), 2u) << "the command's shell and its sleep";

    if (::ptrace(PTRACE_SEIZE, pid_one, nullptr, PTRACE_O_TRACEEXIT) != 0)
      GTEST_SKIP() << "cannot trace the server: " << std::strerror(errno);
    ASSERT_EQ(::kill(pid_one, SIGTERM), 0);
    // Traced, each signal the server takes stops it and is handed on; its
    // exit stops it too, which is where it is looked at.
    bool seen_at_exit = false;
    bool orphan_running = false;
    std::vector<pid_t> command_running;
    unsigned long exit_status = 0;
    for (const auto deadline = Clock::now() + kPatience; !seen_at_exit;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_one, &status, __WALL | WNOHANG);
      if (got < 0 && errno == EINTR) continue;
      ASSERT_GE(got, 0) << std::strerror(errno);
      if (got == 0) {
        ASSERT_LT(Clock::now(), deadline) << "the server did not reach its exit";
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_TRUE(WIFSTOPPED(status)) << "the server ended unseen, status " << status;
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        seen_at_exit = true;
        ::ptrace(PTRACE_GETEVENTMSG, pid_one, nullptr, &exit_status);
        const std::optional<ProcessEntry> now = process_entry(orphan[0].pid);
        orphan_running = still_running(orphan[0]) && now && now->parent == pid_one;
        for (const ProcessEntry& p : command)
          if (still_running(p)) command_running.push_back(p.pid);
        ::ptrace(PTRACE_DETACH, pid_one, nullptr, nullptr);
      } else {
        // A signal is handed on; any other stop only resumed.
        const long sig = status >> 16 == 0 ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, pid_one, nullptr, reinterpret_cast<void*>(sig));
      }
    }
    EXPECT_TRUE(orphan_running) << "the stop killed the orphan from outside";
    EXPECT_EQ(command_running, std::vector<pid_t>{}) << "the command's processes the stop left running";
    // A namespace's init cannot die by its own signal's default action.
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 128 + SIGTERM) << "exit status " << exit_status;
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
  });
}

}  // namespace
}  // namespace tarnwick::e2e
