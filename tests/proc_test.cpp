// The /proc reader: a process's fields, the process table and a process's
// children, which a stop relies on when it finds what a command started.
#include "system/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A pinned process that this one may not signal (another user's) is still
// there: its PID is its own until it is reaped, and a stop relies on that to
// take its children. So the refusal, EPERM, is told from the end, ESRCH. A
// child that runs as a user pins a sleeping child of root's and says what it
// finds, before and after the test reaps that process.
TEST(PinnedProcessTest, AProcessItMayNotSignalIsUnreapedUntilReaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold a process that a user may not signal";
  SleepingChildren root_owned(1);
  ASSERT_EQ(root_owned.pids.size(), 1u);
  const pid_t target = root_owned.pids[0];
  int go_on[2], seen[2];
  ASSERT_EQ(::pipe(go_on), 0);
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const PinnedProcess pinned(target);
    char before[2];
    before[0] = pinned.signal(0) ? 's' : errno == EPERM ? 'p' : 'e';
    before[1] = pinned.unreaped() ? 'u' : 'r';
    char go = 0;
    if (::write(seen[1], before, sizeof before) != sizeof before || ::read(go_on[0], &go, 1) != 1) ::_exit(1);
    const char after = pinned.unreaped() ? 'u' : 'r';
    ::_exit(::write(seen[1], &after, 1) == 1 ? 0 : 1);
  }
  ::close(go_on[0]);
  ::close(seen[1]);
  char found[3] = {};
  EXPECT_EQ(::read(seen[0], found, 2), 2);
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  root_owned.pids.clear();
  EXPECT_EQ(::write(go_on[1], "g", 1), 1);
  EXPECT_EQ(::read(seen[0], found + 2, 1), 1);
  ::close(go_on[1]);
  ::close(seen[0]);
  ASSERT_EQ(::waitpid(user, nullptr, 0), user);
  EXPECT_EQ(std::string(found, sizeof found), "pur") << "refused, unreaped, then reaped";
}

}  // namespace
}  // namespace tarnwick
