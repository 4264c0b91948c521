// The stop signals and the end of a running command, inside a process of
// the test's own that sets them up as the server does.
#include "commands/running_command.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/reaper.hpp"
#include "commands/running_command_testing.hpp"
#include "commands/sweep.hpp"
#include "commands/system.hpp"
#include "e2e/pid_namespace.hpp"
#include "never.hpp"
#include "system/proc.hpp"
#include "temp_dir.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace tarnwick {
namespace {

// How a process that set up the stop handling ends when `body` runs in it.
int end_of_a_server_that(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    install_stop_signals_child_exit_fd_and_subreaper();
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Forks a process that sets up the stop handling as the server does, and
// gives it the write end of `report` to tell the test what it saw: its PID
// in the test, which keeps the read end, and 0 in the process itself.
pid_t fork_a_server(int (&report)[2]) {
  if (::pipe(report) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    install_stop_signals_child_exit_fd_and_subreaper();
    return 0;
  }
  ::close(report[1]);
  return pid;
}

// A stop is never lost: one that comes while a command runs ends the server
// once the command is over, and one that comes after ends it at once.
TEST(StopSignals, AStopEndsTheServerWhenItComesAndAfterTheCommand) {
  EXPECT_EQ(end_of_a_server_that([] {
              {
                const RunningCommand command;
                ::raise(SIGTERM);
                if (!RunningCommand::stopping()) ::_exit(3);
              }
              ::_exit(4);
            }),
            128 + SIGTERM);
  EXPECT_EQ(end_of_a_server_that([] {
              { const RunningCommand command; }
              ::raise(SIGINT);
              ::_exit(4);
            }),
            128 + SIGINT);
  // Nor is one that comes just as the command's end clears its mark.
  if (testing::kHasSeams) {
    EXPECT_EQ(end_of_a_server_that([] {
                testing::set_after_command_cleared([] noexcept { ::raise(SIGTERM); });
                { const RunningCommand command; }
                ::_exit(4);
              }),
              128 + SIGTERM);
  }
  // One that comes before the shell starts starts nothing.
  EXPECT_EQ(end_of_a_server_that([] {
              RunningCommand command;
              ::raise(SIGHUP);
              (void)command.start([](pid_t&) -> int { ::_exit(6); });
              ::_exit(4);
            }),
            128 + SIGHUP);
  // The ending signals are never left blocked; SIGCHLD stays blocked.
  EXPECT_EQ(end_of_a_server_that([] {
              { const RunningCommand command; }
              sigset_t mask;
              ::sigprocmask(SIG_SETMASK, nullptr, &mask);
              ::_exit(sigismember(&mask, SIGTERM) || sigismember(&mask, SIGHUP) || !sigismember(&mask, SIGCHLD) ? 5
                                                                                                               : 0);
            }),
            0);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A shell function that starts a chain of nested subshells, one a level,
// each with a sleeping process beside the next; every sleep's PID goes to
// $FILE.
constexpr std::string_view kChain =
    "chain() { sleep 306 & echo $! >>\"$FILE\"; if [ $1 -gt 0 ]; then (chain $(($1 - 1))); wait; "
    "else wait; fi; }; ";

// The PIDs, one a line, in `file`.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Those of `pids` still running (neither gone nor a zombie) once the killed
// have had a while to die.
std::vector<pid_t> running(std::vector<pid_t> pids) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s;;) {
    std::erase_if(pids, [](pid_t pid) {
      const std::optional<ProcessStat> stat = stat_of(pid);
      return !stat || stat->state == 'Z';
    });
    if (pids.empty() || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(10ms);
  }
}

// A stop finds the command's processes from the server's children down,
// through the children lists or, where the kernel has none, the process
// table: the shell's, what a nested shell started, an orphan the server
// adopted, and a chain deeper than the looks are many, so that each level
// must be walked, not only peeled off as parents exit.
TEST(CommandStop, EndsEveryProcessOfTheCommandWhicheverWayChildrenAreRead) {
  if (!testing::kHasSeams) GTEST_SKIP() << "needs a seam, which a release build does not have";
  constexpr std::size_t kLevels = 12;
  for (const ChildrenSource source : {ChildrenSource::kChildrenFiles, ChildrenSource::kProcessTable}) {
    SCOPED_TRACE(source == ChildrenSource::kChildrenFiles ? "children lists" : "process table");
    test_support::TempDir dir;
    const std::filesystem::path file = dir / "pids";
    ::setenv("FILE", file.c_str(), 1);
    const std::string script = std::string(kChain) +
                               "sleep 300 & echo $! >>\"$FILE\"; "
                               "(sleep 301 & echo $! >>\"$FILE\") ; "
                               "sh -c 'sleep 302 & echo $! >>\"$FILE\"; wait' & "
                               "chain " + std::to_string(kLevels) + " & "
                               "while [ $(wc -l <\"$FILE\") -lt " + std::to_string(kLevels + 4) + " ]; do sleep 0.01; done; kill -TERM $PPID; wait";
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      testing::set_stop_children_source(source);
      install_stop_signals_child_exit_fd_and_subreaper();
      (void)run_child({"/bin/sh", "-c", script}, std::nullopt, false);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    const std::vector<pid_t> started = pids_in(file);
    EXPECT_EQ(started.size(), kLevels + 4);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::vector<pid_t> left = running(started);
    EXPECT_EQ(left, std::vector<pid_t>{});
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
  ::unsetenv("FILE");
}

// A chain of processes, each the child of the one before, deeper than the
// pins a stop's walk holds and than its looks reach at that depth, is ended
// whole where the kernel has no children lists too: the walk goes down the
// chain through the table of every process, read before the kills. (Through
// the children lists the server itself is tried: StopEndToEnd.
// EndsAChainOfAnyLength.)
TEST(CommandStop, EndsAChainOfAnyLengthThroughTheProcessTable) {
  if (!testing::kHasSeams) GTEST_SKIP() << "needs a seam, which a release build does not have";
  constexpr std::size_t kLength = 300;
  test_support::TempDir dir;
  const std::filesystem::path last = dir / "last";
  e2e::in_pid_namespace(e2e::WithoutNamespace::kSkip, [&] {
    const std::string script = std::string(TARNWICK_STOP_HELPER_BIN) + " chain " + std::to_string(kLength) + " 120 '" +
                               last.string() + "' & while [ ! -e '" + last.string() +
                               "' ]; do sleep 0.01; done; kill -TERM $PPID; wait";
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      testing::set_stop_children_source(ChildrenSource::kProcessTable);
      install_stop_signals_child_exit_fd_and_subreaper();
      (void)run_child({"/bin/sh", "-c", script}, std::nullopt, false);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    ASSERT_TRUE(std::filesystem::exists(last));
    // Those it killed are given a while to die; one it missed lives 120 s.
    std::size_t left = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;;) {
      left = e2e::namespace_processes().size();
      if (left == 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(left, 0u) << "of " << kLength << ", running after the stop";
  });
}

// A stop whose every look finds something new (an earlier job that keeps
// orphaning processes, which cannot be told from the command's own) still
// looks a bounded number of times. Here each look is followed at once by a
// new orphan, started after the shell, until 100 looks have been made. An
// orphan waits for the end of `g_hold`, which the test closes at its end,
// so that the one no look found does not outlive the test.
int g_look_report = -1;
int g_hold = -1;
int g_looks = 0;

void orphan_after_each_look() noexcept {
  (void)!::write(g_look_report, "l", 1);
  if (++g_looks >= 100) return;
  // The parent, met exited by the next look, is new to it too.
  if (::fork() == 0) {
    ::close(g_look_report);
    if (::fork() == 0) {
      char end = 0;
      (void)!::read(g_hold, &end, 1);
    }
    ::_exit(0);
  }
}

TEST(CommandStop, LooksABoundedNumberOfTimesThoughEachFindsSomethingNew) {
  if (!testing::kHasSeams) GTEST_SKIP() << "needs a seam, which a release build does not have";
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  int report[2];
  const pid_t server = fork_a_server(report);
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::close(hold[1]);
    g_look_report = report[1];
    g_hold = hold[0];
    testing::set_after_stop_look(orphan_after_each_look);
    (void)run_child({"/bin/sh", "-c", "kill -TERM $PPID; exec sleep 313"}, std::nullopt, false);
    ::_exit(3);
  }
  ::close(hold[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  std::string looks;
  char buffer[256];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    looks.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  ::close(hold[1]);
  EXPECT_GE(looks.size(), 2u);
  EXPECT_LE(looks.size(), static_cast<std::size_t>(kLooks));
}

// However a command's wait is left, its RunningCommand ends what it started
// and reaps its shell.
TEST(CommandStop, ACommandLeftUnwaitedForIsEndedAndItsShellReaped) {
  test_support::TempDir dir;
  const std::filesystem::path file = dir / "pids";
  int report[2];
  const pid_t server = fork_a_server(report);
  ASSERT_GE(server, 0);
  if (server == 0) {
    pid_t shell = -1;
    {
      RunningCommand command;
      command.note_earlier_children();
      const std::string script = "sleep 310 & echo $! >>'" + file.string() + "'; (sleep 311 & echo $! >>'" +
                                 file.string() + "'); echo $$ >>'" + file.string() + "'; sleep 312";
      const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
      if (command.start([&](pid_t& pid) {
            return posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
          }) != 0)
        ::_exit(3);
      shell = command.shell();
      while (pids_in(file).size() < 3) ::usleep(10'000);
    }
    // Reaped: no such child is left.
    const bool reaped = ::waitpid(shell, nullptr, WNOHANG) < 0 && errno == ECHILD;
    const char answer = reaped ? 'y' : 'n';
    (void)!::write(report[1], &answer, 1);
    ::_exit(0);
  }
  char answer = 0;
  EXPECT_EQ(::read(report[0], &answer, 1), 1);
  ::close(report[0]);
  ASSERT_EQ(::waitpid(server, nullptr, 0), server);
  EXPECT_EQ(answer, 'y');
  const std::vector<pid_t> started = pids_in(file);
  EXPECT_EQ(started.size(), 3u);
  const std::vector<pid_t> left = running(started);
  EXPECT_EQ(left, std::vector<pid_t>{});
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

// Children that keep exiting must hold neither a request nor a stop back:
// one reaping takes a batch and says more is owed, and takes none once a
// stop is pending, which the command's end then acts on.
TEST(Reaping, AReapingTakesABatchAndNoneOnceAStopIsPending) {
  constexpr int kExited = 150;
  int report[2];
  const pid_t server = fork_a_server(report);
  ASSERT_GE(server, 0);
  if (server == 0) {
    for (int i = 0; i < kExited; ++i) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    }
    const auto zombies = [] {
      int n = 0;
      for_each_child(::getpid(), [&](pid_t) { ++n; });
      return n;
    };
    int counts[4];
    counts[0] = reap_children() && reaping_owed();
    counts[1] = zombies();
    {
      const RunningCommand command;
      ::raise(SIGTERM);
      counts[2] = reap_children() && reaping_owed();
      counts[3] = zombies();
      (void)!::write(report[1], counts, sizeof counts);
    }
    ::_exit(3);
  }
  int counts[4] = {};
  EXPECT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // A batch reaped, more owed; then none, still owed.
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], kExited - kReapBatch);
  EXPECT_EQ(counts[2], 1);
  EXPECT_EQ(counts[3], kExited - kReapBatch);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A command made while another lives, which nothing in the server does, is
// refused in a release build as in a debug one: it starts nothing, run_child
// answers with a tool error, and the first command keeps its shell's status
// and the stop.
TEST(OneCommandAtATime, ASecondCommandIsRefusedAndTheFirstKeepsItsShellAndTheStop) {
  testing::g_take_release_paths = true;
  EXPECT_EQ(end_of_a_server_that([] {
              RunningCommand first;
              {
                RunningCommand second;
                bool spawned = false;
                if (second.start([&](pid_t&) {
                      spawned = true;
                      return 0;
                    }) != EBUSY ||
                    spawned)
                  ::_exit(3);
                const auto run = run_child({"/bin/true"}, std::nullopt, false);
                if (run || run.error() != "Device or resource busy (os error 16)") ::_exit(4);
              }
              const char* argv[] = {"/bin/sh", "-c", "exit 7", nullptr};
              if (first.start([&](pid_t& pid) {
                    return posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
                  }) != 0)
                ::_exit(5);
              if (first.wait() != 0 || !WIFEXITED(first.shell_status()) || WEXITSTATUS(first.shell_status()) != 7)
                ::_exit(6);
              ::raise(SIGTERM);
              if (!RunningCommand::stopping()) ::_exit(7);
            }),
            128 + SIGTERM);
  testing::g_take_release_paths = false;
  // A debug build stops at the second first.
  EXPECT_DEBUG_DEATH(
      {
        const RunningCommand first;
        const RunningCommand second;
      },
      "never: .*running\\(\\) != nullptr");
}

}  // namespace
}  // namespace tarnwick
