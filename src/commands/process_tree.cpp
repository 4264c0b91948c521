#include "commands/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

namespace tarnwick {

namespace {

// A signal that ends the server while a child runs is taken by the wait for
// the child: the handler records it and wakes the wait through a self-pipe.
volatile std::sig_atomic_t g_child_running = 0;
volatile std::sig_atomic_t g_ending_signal = 0;
int g_wake_read = -1;
int g_wake_write = -1;

// Ends the server by `sig`, as the host expects of it. Async-signal-safe.
[[noreturn]] void end_by(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // Inside the handler the signal is blocked until now.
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

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// The server's children now, zombies included.
std::vector<pid_t> children_of_the_server() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  for_each_process([&](pid_t pid) {
    if (const auto stat = stat_of(pid); stat && stat->parent == self) children.push_back(pid);
  });
  return children;
}

// Reaps every child that has exited. Only while no command runs: then every
// child of the server is one it adopted. Async-signal-safe.
void reap_adopted() {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void on_child_exit(int) {
  if (g_child_running == 0) reap_adopted();
}

}  // namespace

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
  // start time is the 22nd field, the 20th after COMM.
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
    if (field == 22) std::from_chars(first, first + end, found.start);
    fields.remove_prefix(end);
  }
  return found;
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
  constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
  for (const int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
  // No SA_RESTART: the wait for a child must see the signal.
  action.sa_flags = 0;
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
  }
  // A process of a command whose parent has exited comes to the server, not
  // to init, so that a stop still finds it; the server reaps those that exit.
  struct sigaction reaper {};
  reaper.sa_handler = on_child_exit;
  sigemptyset(&reaper.sa_mask);
  reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &reaper, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

RunningCommand::RunningCommand() noexcept { g_child_running = 1; }

RunningCommand::~RunningCommand() {
  if (g_ending_signal != 0) {
    if (shell_start_ != 0) end();
    end_by(g_ending_signal);
  }
  g_child_running = 0;
  reap_adopted();
}

void RunningCommand::note_earlier_children() { earlier_children_ = children_of_the_server(); }

void RunningCommand::started(pid_t shell) noexcept {
  shell_ = shell;
  // Unreaped, the child is listed even once it has exited. Were its start
  // unknown, the list of earlier children still tells them apart.
  const std::optional<ProcessStat> stat = stat_of(shell);
  shell_start_ = std::max(stat ? stat->start : 0, 1ULL);
}

void RunningCommand::end() const noexcept {
  const pid_t self = ::getpid();
  std::vector<pid_t> tree;
  try {
    tree.reserve(16);
    if (shell_ > 0) {
      tree.push_back(shell_);
      ::kill(shell_, SIGSTOP);
    }
    for (bool grew = true; grew;) {
      grew = false;
      const bool listed = for_each_process([&](pid_t pid) {
        if (contains(tree, pid)) return;
        const std::optional<ProcessStat> stat = stat_of(pid);
        if (!stat) return;
        const bool adopted_from_the_command =
            stat->parent == self && stat->start >= shell_start_ && !contains(earlier_children_, pid);
        if (!adopted_from_the_command && !contains(tree, stat->parent)) return;
        // Noted before it is stopped: one stopped and not noted would never
        // be killed. One that cannot be noted is killed at once.
        try {
          tree.push_back(pid);
        } catch (const std::bad_alloc&) {
          ::kill(pid, SIGKILL);
          throw;
        }
        ::kill(pid, SIGSTOP);
        grew = true;
      });
      if (!listed) break;
    }
  } catch (const std::bad_alloc&) {
  }
  for (const pid_t pid : tree) ::kill(pid, SIGKILL);
  if (shell_ > 0) ::kill(shell_, SIGKILL);
}

void RunningCommand::end_with_the_server() const noexcept {
  end();
  int status = 0;
  while (::waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
  }
  end_by(g_ending_signal);
}

bool RunningCommand::stopping() noexcept { return g_ending_signal != 0; }

int RunningCommand::stop_fd() noexcept { return g_wake_read; }

}  // namespace tarnwick
