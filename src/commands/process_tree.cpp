#include "commands/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <new>
#include <unordered_set>

namespace tarnwick {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A signal that ends the server while a child runs is taken by the wait for
// the child: the handler records it and wakes the wait through a self-pipe.
volatile std::sig_atomic_t g_child_running = 0;
volatile std::sig_atomic_t g_ending_signal = 0;
int g_wake_read = -1;
int g_wake_write = -1;
// SIGCHLD, held blocked, as a descriptor the request loop can wait on.
int g_child_exit_fd = -1;
bool g_reaping = false;
// The command whose shell's exit status the reaping keeps.
RunningCommand* g_running = nullptr;

// Ends the server by `sig`, as the host expects of it. Async-signal-safe.
[[noreturn]] void end_by(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // Inside the handler, or while held back, the signal is blocked until now.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

void on_ending_signal(int sig) {
  if (g_child_running == 0) end_by(sig);
  const int saved = errno;
  g_ending_signal = sig;
  if (::write(g_wake_write, "", 1) < 0) {
    // A full pipe has woken the wait already.
  }
  errno = saved;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) noexcept : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Calls `on_pid` for each number of a list such as "12 345 " read from `fd`.
bool read_pids(int fd, void (*on_pid)(void*, pid_t), void* context) {
  char buffer[512];
  pid_t pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        in_number = true;
      } else if (in_number) {
        on_pid(context, pid);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) on_pid(context, pid);
  return true;
}

}  // namespace

std::optional<pid_t> detail::pid_named(std::string_view name) noexcept {
  pid_t pid = 0;
  if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

std::optional<ProcessStat> stat_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char stat[1024];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // "PID (COMM) STATE PPID ...": COMM may hold anything, ")" included. The
  // user and system times are the 14th and 15th fields, the threads the
  // 20th, the start time the 22nd: the 20th after COMM.
  const std::string_view text(stat, static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view fields = text.substr(close + 1);
  ProcessStat found;
  for (int field = 3; field <= 22; ++field) {
    const std::size_t begin = fields.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(begin);
    const std::size_t end = std::min(fields.find(' '), fields.size());
    const char* first = fields.data();
    if (field == 3) found.state = first[0];
    if (field == 4) std::from_chars(first, first + end, found.parent);
    if (field == 14) std::from_chars(first, first + end, found.utime);
    if (field == 15) std::from_chars(first, first + end, found.stime);
    if (field == 20) std::from_chars(first, first + end, found.threads);
    if (field == 22) std::from_chars(first, first + end, found.start);
    fields.remove_prefix(end);
  }
  return found;
}

ChildrenSource best_children_source() noexcept {
  // The lists come with a kernel option; the server's own main thread has
  // one wherever they exist.
  static const ChildrenSource source = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(::getpid()),
                  static_cast<int>(::getpid()));
    return ::access(path, R_OK) == 0 ? ChildrenSource::kChildrenFiles : ChildrenSource::kProcessTable;
  }();
  return source;
}

namespace {

// Reads the children list of one thread: false when it cannot be read; a
// thread that has ended has none.
bool read_children_of_thread(pid_t parent, pid_t thread, void (*on_child)(void*, pid_t), void* context) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(parent), static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  const FdCloser closer(fd);
  return read_pids(fd, on_child, context);
}

}  // namespace

bool detail::for_each_child(pid_t parent, ChildrenSource source, void (*on_child)(void*, pid_t), void* context,
                            long threads) {
  if (source == ChildrenSource::kProcessTable) {
    return for_each_process([&](pid_t pid) {
      if (const auto stat = stat_of(pid); stat && stat->parent == parent) on_child(context, pid);
    });
  }
  if (threads == 1) return read_children_of_thread(parent, parent, on_child, context);
  // Each thread lists the children it started: all of them are read.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(parent));
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(path), ::closedir);
  if (!tasks) return errno == ENOENT || errno == ESRCH;
  while (const dirent* entry = ::readdir(tasks.get())) {
    const std::optional<pid_t> task = detail::pid_named(entry->d_name);
    if (task && !read_children_of_thread(parent, *task, on_child, context)) return false;
  }
  return true;
}

void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one: those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void end_children_with_the_server() {
  int wake[2];
  // Without the pipe the signals keep their default: the server ends at once.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wake_read = wake[0];
  g_wake_write = wake[1];
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (const int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
  // No SA_RESTART: the wait for a child must see the signal.
  action.sa_flags = 0;
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
  }
  // An exit of a child is never a handler that cuts a wait short: it stays
  // pending, to be read from the descriptor. Its disposition is the default,
  // as a host may hand it over ignored, and then no child could be waited for.
  struct sigaction child_exit {};
  child_exit.sa_handler = SIG_DFL;
  sigemptyset(&child_exit.sa_mask);
  ::sigaction(SIGCHLD, &child_exit, nullptr);
  sigset_t exits;
  sigemptyset(&exits);
  sigaddset(&exits, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &exits, nullptr);
  // Without the descriptor, adopted processes are still reaped after each
  // request.
  g_child_exit_fd = ::signalfd(-1, &exits, SFD_NONBLOCK | SFD_CLOEXEC);
  g_reaping = true;
  // A process of a command whose parent has exited comes to the server, not
  // to init, so that a stop still finds it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)best_children_source();
}

int child_exit_fd() noexcept { return g_child_exit_fd; }

void reap_children() noexcept {
  if (!g_reaping) return;
  const int saved = errno;
  // What is read first: an exit after the reaping leaves the descriptor
  // readable for the next time. Nothing to read means no child has exited
  // since the last reaping, and a request pays no wait for nothing.
  if (g_child_exit_fd >= 0) {
    signalfd_siginfo info;
    bool exited = false;
    ssize_t got;
    while ((got = ::read(g_child_exit_fd, &info, sizeof info)) > 0) exited = true;
    if (!exited && got < 0 && errno == EAGAIN) {
      errno = saved;
      return;
    }
  }
  // Any child at all: the only one whose status matters, a running
  // command's shell, is handed to that command.
  int status = 0;
  for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
    if (g_running != nullptr) g_running->reaped(pid, status);
  }
  errno = saved;
}

EndingSignalsHeld::EndingSignalsHeld() noexcept {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int sig : kEndingSignals) sigaddset(&ending, sig);
  ::sigprocmask(SIG_BLOCK, &ending, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

RunningCommand::RunningCommand() noexcept {
  assert(g_running == nullptr && "one command at a time");
  g_running = this;
  g_child_running = 1;
}

RunningCommand::~RunningCommand() {
  {
    // A stop between the check and the clearing would be noted for a
    // command that is over and never acted on. Held back, it comes once no
    // command runs, and ends the server at once.
    const EndingSignalsHeld held;
    if (g_ending_signal != 0) end_with_the_server();
    if (detail::g_after_stop_check != nullptr) detail::g_after_stop_check();
    g_child_running = 0;
    g_running = nullptr;
  }
  // From here the reaping keeps no status: a shell left unreaped would lose
  // its own to it.
  assert(shell_ < 0 && "the shell is reaped before its command goes");
  reap_children();
}

void RunningCommand::note_earlier_children() {
  earlier_children_.clear();
  for_each_child(::getpid(), [&](pid_t pid) { earlier_children_.push_back(pid); });
  std::sort(earlier_children_.begin(), earlier_children_.end());
}

void RunningCommand::started(pid_t shell) noexcept {
  shell_ = shell;
  // Unreaped, the child is listed even once it has exited. Were its start
  // unknown, the list of earlier children still tells them apart.
  const std::optional<ProcessStat> stat = stat_of(shell);
  shell_start_ = std::max(stat ? stat->start : 0, 1ULL);
}

void RunningCommand::reaped(pid_t pid, int status) noexcept {
  if (pid == shell_) {
    shell_status_ = status;
    shell_ = -1;
    return;
  }
  // The kernel may give the PID to a new process, which is no earlier child.
  const auto at = std::lower_bound(earlier_children_.begin(), earlier_children_.end(), pid);
  if (at != earlier_children_.end() && *at == pid) earlier_children_.erase(at);
}

namespace {

// How often a stop looks for what the command's processes left behind. A
// job that an earlier command detached may keep orphaning processes, which
// cannot be told from the command's own, so the looks are counted rather
// than run until one finds nothing.
constexpr int kLooks = 8;
// How long a stop waits, in all, for the processes it killed to exit; one
// that does not (held in the kernel, say) is waited for no longer.
constexpr long kExitWaitNanos = 1'000'000'000;

long long monotonic_nanos() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What a stop has killed of one command, and how it finds the rest.
class Sweep {
 public:
  Sweep(unsigned long long shell_start, const std::vector<pid_t>& earlier) noexcept
      : self_(::getpid()), shell_start_(shell_start), earlier_(earlier) {}

  // Killed first, as soon as it is found: a killed process starts no other,
  // so the children it has once it is killed are all it will ever have.
  // Recorded after; one that cannot be, for want of memory, is killed all
  // the same. Throws std::bad_alloc.
  void take(pid_t pid) {
    assert(pid > 0);
    ::kill(pid, SIGKILL);
    const std::optional<ProcessStat> stat = stat_of(pid);
    if (!taken_.insert(pid).second) return;
    killed_.push_back({pid, stat && stat->state != 'Z' ? stat->start : 0, stat ? stat->threads : 0});
  }

  // Takes what is below each process killed so far and every process the
  // server adopted from the command; gives how many it took.
  std::size_t look() {
    const std::size_t before = killed_.size();
    if (source_ == ChildrenSource::kChildrenFiles) {
      walk();
      // The command's processes first, then the server's: a process whose
      // parent exits meanwhile moves from its parent's list to the server's,
      // and is met in one of them.
      for_each_child(self_, [&](pid_t pid) {
        if (taken_.contains(pid)) return;
        if (const std::optional<ProcessStat> stat = stat_of(pid); stat && from_the_command(pid, *stat)) take(pid);
      });
      walk();
    } else {
      for_each_process([&](pid_t pid) {
        if (taken_.contains(pid)) return;
        const std::optional<ProcessStat> stat = stat_of(pid);
        if (stat && (taken_.contains(stat->parent) || from_the_command(pid, *stat))) take(pid);
      });
    }
    return killed_.size() - before;
  }

  // Waits until every process killed so far has exited, so that whatever
  // it orphaned has come to the server; false once the time for that is up.
  bool wait_for_exits() noexcept {
    while (exited_ < killed_.size()) {
      if (has_exited(killed_[exited_])) {
        ++exited_;
        continue;
      }
      if (monotonic_nanos() - started_ > kExitWaitNanos) return false;
      const timespec pause{0, 100'000};
      ::nanosleep(&pause, nullptr);
    }
    return true;
  }

 private:
  struct Killed {
    pid_t pid;
    unsigned long long start;  // 0 when it had exited already
    long threads;
  };

  // Each process's children once: after it was killed, when they are all it
  // will have.
  void walk() {
    while (walked_ < killed_.size()) {
      const Killed parent = killed_[walked_++];
      for_each_child(
          parent.pid, [&](pid_t pid) {
            if (!taken_.contains(pid)) take(pid);
          },
          source_, parent.threads);
    }
  }

  // An adopted process is the command's when it started no earlier than the
  // shell and was not the server's child before the shell started. A zombie
  // is left for the reaping: it starts nothing.
  bool from_the_command(pid_t pid, const ProcessStat& stat) const noexcept {
    return stat.parent == self_ && stat.state != 'Z' && stat.start >= shell_start_ &&
           !std::binary_search(earlier_.begin(), earlier_.end(), pid);
  }

  static bool has_exited(const Killed& k) noexcept {
    if (k.start == 0) return true;
    const std::optional<ProcessStat> now = stat_of(k.pid);
    return !now || now->state == 'Z' || now->state == 'X' || now->start != k.start;
  }

  const pid_t self_;
  const unsigned long long shell_start_;
  const std::vector<pid_t>& earlier_;
  const ChildrenSource source_ = best_children_source();
  const long long started_ = monotonic_nanos();
  std::vector<Killed> killed_;  // in the order killed
  std::unordered_set<pid_t> taken_;
  std::size_t walked_ = 0;  // killed_[0, walked_) have had their children read
  std::size_t exited_ = 0;  // killed_[0, exited_) have exited
};

}  // namespace

void RunningCommand::end() const noexcept {
  if (shell_start_ == 0) return;
  Sweep sweep(shell_start_, earlier_children_);
  try {
    if (shell_ > 0) sweep.take(shell_);
    sweep.look();
    // Done when a look after every killed process has exited finds nothing.
    for (int looks = 1; looks < kLooks; ++looks) {
      const bool settled = sweep.wait_for_exits();
      if (sweep.look() == 0 && settled) return;
    }
  } catch (const std::bad_alloc&) {
  }
}

void RunningCommand::end_with_the_server() const noexcept {
  end();
  int status = 0;
  while (shell_ > 0 && ::waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
  }
  end_by(g_ending_signal);
}

bool RunningCommand::stopping() noexcept { return g_ending_signal != 0; }

int RunningCommand::stop_fd() noexcept { return g_wake_read; }

}  // namespace tarnwick
