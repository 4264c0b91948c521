#include "commands/system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/process_tree.hpp"
#include "e2e/harness.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace tarnwick {
namespace {

const std::string HEADER = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// port, pid, protocol, listen_address, process
using Row = std::tuple<std::uint16_t, std::uint32_t, std::string, std::string, std::string>;

std::vector<Row> rows(const std::vector<ActivePort>& ports) {
  std::vector<Row> out;
  for (const ActivePort& p : ports) {
    EXPECT_EQ(p.state, "LISTENING");
    out.emplace_back(p.port, p.pid, p.protocol, p.listen_address, p.process);
  }
  return out;
}

TEST(LsofParser, ColumnsAndNumbers) {
  const struct {
    std::string body;  // lines after the header
    std::vector<Row> expected;
  } cases[] = {
      {"", {}},
      {"sshd 812 root 3u IPv4 21345 0t0 TCP *:22 (LISTEN)\n", {{22, 812, "IPv4", "*:22", "sshd"}}},
      {"sshd 812 root 3u IPv4 21345 0t0 TCP *:22", {{22, 812, "IPv4", "*:22", "sshd"}}},
      {"sshd 812 root 3u IPv4 21345 0t0 *:22\n", {}},  // 8 columns
      {"cupsd 90 root 7u IPv6 1 0t0 TCP [::1]:631 (LISTEN)\n", {{631, 90, "IPv6", "[::1]:631", "cupsd"}}},
      {"web 5 u 3u IPv4 1 0t0 TCP 127.0.0.1:http (LISTEN)\n", {}},
      {"odd 5 u 3u IPv4 1 0t0 TCP 8080\n", {{8080, 5, "IPv4", "8080", "odd"}}},
      {"big 5 u 3u IPv4 1 0t0 TCP *:65535\nbad 5 u 3u IPv4 1 0t0 TCP *:65536\n", {{65535, 5, "IPv4", "*:65535", "big"}}},
      {"a -1 u 3u IPv4 1 0t0 TCP *:1\n"
       "b abc u 3u IPv4 1 0t0 TCP *:2\n"
       "c 4294967296 u 3u IPv4 1 0t0 TCP *:3\n"
       "d +123 u 3u IPv4 1 0t0 TCP *:4\n"
       "e 4294967295 u 3u IPv4 1 0t0 TCP *:5\n"
       "f ++1 u 3u IPv4 1 0t0 TCP *:6\n"
       "g + u 3u IPv4 1 0t0 TCP *:7\n",
       {{4, 123, "IPv4", "*:4", "d"}, {5, 4294967295u, "IPv4", "*:5", "e"}}},
      // CR LF endings, runs of any Unicode white space, leading blanks.
      {"  x\t\t7  u\u3000 3u IPv4 1 0t0 TCP *:9\r\n", {{9, 7, "IPv4", "*:9", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(parse_lsof_output(HEADER + c.body)), c.expected) << c.body;
  // The first line is dropped whatever it holds; no line at all is no error.
  EXPECT_TRUE(parse_lsof_output("sshd 812 root 3u IPv4 21345 0t0 TCP *:22\n").empty());
  EXPECT_TRUE(parse_lsof_output("").empty());
}

TEST(LsofParser, SortedByPortAndNeighboursDeduplicated) {
  const std::string text = HEADER +
                           "pg 7 u 3u IPv4 1 0t0 TCP *:5432 (LISTEN)\n"
                           "node 10 u 3u IPv4 1 0t0 TCP *:3000 (LISTEN)\n"
                           "pg 7 u 4u IPv6 1 0t0 TCP *:5432 (LISTEN)\n"
                           "node 20 u 3u IPv4 1 0t0 TCP *:3000 (LISTEN)\n"
                           "node 10 u 4u IPv6 1 0t0 TCP *:3000 (LISTEN)\n"
                           "ssh 1 u 3u IPv4 1 0t0 TCP *:22 (LISTEN)\n"
                           "web 30 u 3u IPv4 1 0t0 TCP *:8080 (LISTEN)\n"
                           "web 30 u 4u IPv6 1 0t0 TCP *:8080 (LISTEN)\n"
                           "web 31 u 3u IPv4 1 0t0 TCP *:8080 (LISTEN)\n";
  const std::vector<Row> expected = {
      {22, 1, "IPv4", "*:22", "ssh"},
      // 10, 20, 10: no neighbours alike, all three stay in printed order.
      {3000, 10, "IPv4", "*:3000", "node"},
      {3000, 20, "IPv4", "*:3000", "node"},
      {3000, 10, "IPv6", "*:3000", "node"},
      // The same process over IPv4 and IPv6: the first printed stays.
      {5432, 7, "IPv4", "*:5432", "pg"},
      // 30, 30, 31: two.
      {8080, 30, "IPv4", "*:8080", "web"},
      {8080, 31, "IPv4", "*:8080", "web"},
  };
  EXPECT_EQ(rows(parse_lsof_output(text)), expected);
}

// Past the few elements that a sort orders by insertion, an unstable sort
// mixes up the listeners of one port.
TEST(LsofParser, ManyListenersOfOnePortKeepPrintedOrder) {
  std::string text = HEADER;
  std::vector<Row> low, high;
  for (std::uint32_t pid = 1; pid <= 60; ++pid) {
    const std::uint16_t port = pid % 3 == 0 ? 80 : 443;
    const std::string name = "*:" + std::to_string(port);
    text += "srv " + std::to_string(pid) + " u 3u IPv4 1 0t0 TCP " + name + " (LISTEN)\n";
    (port == 80 ? low : high).emplace_back(port, pid, "IPv4", name, "srv");
  }
  low.insert(low.end(), high.begin(), high.end());
  EXPECT_EQ(rows(parse_lsof_output(text)), low);
}

TEST(ActivePorts, ListsAListenerOfThisProcess) {
  e2e::LoopbackListener listener;
  ASSERT_GE(listener.fd(), 0);
  const std::uint16_t port = listener.port();

  const auto ports = get_active_ports();
  ASSERT_TRUE(ports.has_value()) << ports.error();
  const ActivePort* mine = nullptr;
  for (const ActivePort& p : *ports)
    if (p.port == port && p.pid == static_cast<std::uint32_t>(::getpid())) mine = &p;
  ASSERT_NE(mine, nullptr) << "port " << port;
  EXPECT_EQ(mine->protocol, "IPv4");
  EXPECT_EQ(mine->listen_address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(mine->state, "LISTENING");
  EXPECT_TRUE(std::string("tarnwick_tests").starts_with(mine->process)) << mine->process;
}

TEST(ActivePorts, LsofThatCannotBeStartedGivesTheSystemError) {
  test_support::TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto ports = get_active_ports();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error(), "No such file or directory (os error 2)");
}

pid_t start_sleeper() {
  pid_t pid = -1;
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exec sleep 30";
  char* argv[] = {sh, c, cmd, nullptr};
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(KillProcess, KillsAProcessThisTestStarted) {
  const pid_t pid = start_sleeper();
  ASSERT_GT(pid, 0);
  const auto r = kill_process(static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(r.has_value()) << r.error();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(KillProcess, RefusesWhatTheTableDoesNotListAndTheServerItself) {
  // A PID that was just reaped is not running.
  const pid_t gone = start_sleeper();
  ASSERT_GT(gone, 0);
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);

  // A thread's id: /proc answers for it but does not list it, and a SIGKILL
  // to it would end the whole process.
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread thread([&] {
    tid.set_value(::gettid());
    done.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();

  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const struct {
    std::uint32_t pid;
    std::string error;
  } cases[] = {
      // 0 and values of 2^31 and more address groups: never signalled.
      {0, "No process found with PID 0"},
      {2147483648u, "No process found with PID 2147483648"},
      {4294967295u, "No process found with PID 4294967295"},
      {static_cast<std::uint32_t>(gone), "No process found with PID " + std::to_string(gone)},
      {static_cast<std::uint32_t>(thread_id), "No process found with PID " + std::to_string(thread_id)},
      {self, "Refusing to kill the MCP server's own process (pid " + std::to_string(self) + ")"},
  };
  for (const auto& c : cases) {
    const auto r = kill_process(c.pid);
    ASSERT_FALSE(r.has_value()) << c.pid;
    EXPECT_EQ(r.error(), c.error);
  }
  done.set_value();
  thread.join();
}

}  // namespace
}  // namespace tarnwick

// The walk over /proc may be cut short by its callback (a stop that runs out
// of memory while it notes the processes it found); the directory it opened
// must still be closed, or each such stop would cost the server a descriptor.
TEST(ProcessTable, AWalkCutShortByItsCallbackClosesTheDirectory) {
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(tarnwick::for_each_process([](pid_t) { throw std::bad_alloc(); }), std::bad_alloc);
  }
  EXPECT_EQ(open_descriptors(), before);

  bool listed_this_process = false;
  EXPECT_TRUE(tarnwick::for_each_process([&](pid_t pid) { listed_this_process |= pid == ::getpid(); }));
  EXPECT_TRUE(listed_this_process);
}

// A process may give itself any name, ") " and digits included, so the
// fields are counted from the last ")". The state tells a stopped process
// and a zombie from a running one. The child is busy in user mode, then in
// the kernel, each until its own clock shows it, so its two times differ;
// it reports them just before it stops, and the ticks read must agree.
TEST(ProcessTable, StatReadsItsFieldsPastTheName) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) Z 1 (b", 0, 0, 0);
    const auto used = [] {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      return usage;
    };
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000 + t.tv_usec / 1000; };
    volatile unsigned spin = 0;
    while (ms(used().ru_utime) < 300) {
      for (int i = 0; i < 1'000'000; ++i) spin = spin + 1;
    }
    const int zero = ::open("/dev/zero", O_RDONLY);
    static char buffer[64 * 1024];
    while (ms(used().ru_stime) < 100) {
      if (::read(zero, buffer, sizeof buffer) < 0) ::_exit(1);
    }
    const rusage times = used();
    if (::write(report[1], &times, sizeof times) != sizeof times) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(report[1]);
  rusage reported{};
  const ssize_t got = ::read(report[0], &reported, sizeof reported);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof reported));
  const std::optional<tarnwick::ProcessStat> self = tarnwick::stat_of(::getpid());
  const std::optional<tarnwick::ProcessStat> stopped = tarnwick::stat_of(child);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(self);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_GT(self->start, 0u);
  EXPECT_EQ(stopped->state, 'T');
  EXPECT_EQ(stopped->parent, ::getpid());
  EXPECT_GE(stopped->start, self->start);
  // The forked child has the one thread, this test process one at least.
  EXPECT_EQ(stopped->threads, 1);
  EXPECT_GE(self->threads, 1);
  // What the child did after its report (a write and a signal) may add a
  // tick or so to either time.
  const auto ticks_per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  const auto ticks = [&](const timeval& t) {
    return (static_cast<unsigned long long>(t.tv_sec) * 1'000'000 + static_cast<unsigned long long>(t.tv_usec)) *
           ticks_per_second / 1'000'000;
  };
  const unsigned long long slack = ticks_per_second / 20;
  EXPECT_GE(stopped->utime, ticks(reported.ru_utime));
  EXPECT_LE(stopped->utime, ticks(reported.ru_utime) + slack);
  EXPECT_GE(stopped->stime, ticks(reported.ru_stime));
  EXPECT_LE(stopped->stime, ticks(reported.ru_stime) + slack);

  // Exited and not yet reaped; gone once reaped.
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOWAIT), 0);
  const std::optional<tarnwick::ProcessStat> zombie = tarnwick::stat_of(child);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(tarnwick::stat_of(child));
}

namespace tarnwick {
namespace {

// Children started by fork that wait until killed; killed and reaped with the
// object.
struct SleepingChildren {
  explicit SleepingChildren(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~SleepingChildren() {
    for (const pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

std::vector<pid_t> sorted_children(pid_t parent, ChildrenSource source, bool* listed = nullptr) {
  std::vector<pid_t> children;
  const bool ok = for_each_child(parent, [&](pid_t pid) { children.push_back(pid); }, source);
  if (listed != nullptr) *listed = ok;
  std::sort(children.begin(), children.end());
  return children;
}

// The children lists and the walk of the whole table must name the same
// processes: the walk stands in where the kernel lacks the lists.
TEST(ProcessChildren, TheChildrenListsAndTheWalkAgree) {
  ASSERT_EQ(best_children_source(), ChildrenSource::kChildrenFiles) << "this kernel has no children lists";
  SleepingChildren children(3);
  ASSERT_EQ(children.pids.size(), 3u);
  std::vector<pid_t> expected = children.pids;
  std::sort(expected.begin(), expected.end());
  for (const ChildrenSource source : {ChildrenSource::kChildrenFiles, ChildrenSource::kProcessTable}) {
    bool listed = false;
    const std::vector<pid_t> found = sorted_children(::getpid(), source, &listed);
    EXPECT_TRUE(listed);
    // Only those: the test process starts no other.
    EXPECT_EQ(found, expected);
    // Told that the process has one thread, the lists give the same.
    if (source == ChildrenSource::kChildrenFiles && stat_of(::getpid())->threads == 1) {
      std::vector<pid_t> main_thread_only;
      EXPECT_TRUE(for_each_child(::getpid(), [&](pid_t pid) { main_thread_only.push_back(pid); }, source, 1));
      std::sort(main_thread_only.begin(), main_thread_only.end());
      EXPECT_EQ(main_thread_only, expected);
    }
    // A process without children, and one that is gone, have none.
    EXPECT_EQ(sorted_children(children.pids[0], source), std::vector<pid_t>{});
  }
  const pid_t gone = children.pids.back();
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  children.pids.pop_back();
  bool listed = false;
  EXPECT_EQ(sorted_children(gone, ChildrenSource::kChildrenFiles, &listed), std::vector<pid_t>{});
  EXPECT_TRUE(listed);

  // A callback that throws leaves no descriptor open.
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_descriptors();
  EXPECT_THROW(for_each_child(::getpid(), [](pid_t) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(open_descriptors(), before);
}

// How a process that set up the stop handling ends when `body` runs in it.
int end_of_a_server_that(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    end_children_with_the_server();
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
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
  // A stop that comes between the command's end's check for one and the
  // clearing of its mark is held back until then, not lost.
  EXPECT_EQ(end_of_a_server_that([] {
              detail::g_after_stop_check = [] noexcept { ::raise(SIGTERM); };
              { const RunningCommand command; }
              ::_exit(4);
            }),
            128 + SIGTERM);
  // One that comes before the shell starts starts nothing.
  EXPECT_EQ(end_of_a_server_that([] {
              RunningCommand command;
              ::raise(SIGHUP);
              (void)command.start([](pid_t&) -> int { ::_exit(6); });
              ::_exit(4);
            }),
            128 + SIGHUP);
  // Held back only while the command ends: the mask is as it was.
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
