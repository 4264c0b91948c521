#include "commands/running_command.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>

#include "commands/reaper.hpp"
#include "commands/running_command_testing.hpp"
#include "commands/stop_signals.hpp"
#include "commands/sweep.hpp"
#include "never.hpp"
#include "system/monotonic_clock.hpp"
#include "system/proc.hpp"

namespace tarnwick {

namespace {

void (*g_after_command_cleared)() noexcept = nullptr;

}  // namespace

void testing::set_after_command_cleared(void (*hook)() noexcept) noexcept { g_after_command_cleared = hook; }

RunningCommand::RunningCommand() noexcept {
  // A second command would take the reaping and the stop from the first,
  // whose shell's status would then be lost, and end its "command running"
  // mark with its own.
  Reaper& reaper = Reaper::process();
  if (TARNWICK_NEVER(reaper.running() != nullptr)) {
    refused_ = true;
    return;
  }
  reaper.set_running(this);
  StopSignals::process().set_stop_waits_for_command(true);
}

RunningCommand::~RunningCommand() {
  if (refused_) return;
  // Its command must not run on unseen, nor its status go to the reaping.
  if (shell_ > 0) end();
  // Cleared before the check: a stop after the clearing ends the server at
  // once, and one before it is seen here.
  StopSignals::process().set_stop_waits_for_command(false);
  Reaper::process().set_running(nullptr);
  if (testing::kHasSeams && g_after_command_cleared != nullptr) g_after_command_cleared();
  if (stopping()) end_with_the_server();
  // What exited since the last reaping leaves the child-exit descriptor
  // readable, for the request loop to reap.
}

void RunningCommand::note_earlier_children() {
  earlier_children_.clear();
  // Spares the read of the children list, three calls, on most commands.
  const Reaper& reaper = Reaper::process();
  if (reaper.has_no_children()) {
#ifndef NDEBUG
    bool any = false;
    for_each_child(reaper.self(), [&](pid_t) { any = true; }, stop_children_source(), 1);
    assert(!any && "every child starts through RunningCommand::start");
#endif
    return;
  }
  for_each_child(reaper.self(), [&](pid_t pid) { earlier_children_.push_back(pid); }, stop_children_source(), 1);
  std::sort(earlier_children_.begin(), earlier_children_.end());
}

void RunningCommand::starting() noexcept {
  Reaper::process().shell_starting();
  // /proc gives a process's start in clock ticks of this clock, rounded
  // down, so the shell's start is no earlier than this; and this costs no
  // system call, where the shell's own would cost three.
  static const long long kNanosPerTick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long long nanos = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  shell_start_ = std::max(static_cast<unsigned long long>(nanos / kNanosPerTick), 1ULL);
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

int RunningCommand::wait() noexcept {
  const pid_t shell = shell_;
  if (shell < 0) return 0;
  // Woken by the exit of any child, or, where that descriptor is missing,
  // by the shell's pidfd, or else it looks again at short intervals. The
  // stop's pipe too: a shell may run on after closing its pipes. The pidfd
  // through the system call itself: this C library's header declares its
  // wrapper without C linkage.
  const int pidfd = child_exit_fd() < 0 ? static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)) : -1;
  pollfd fds[2] = {{child_exit_fd() >= 0 ? child_exit_fd() : pidfd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
  constexpr int kLookAgainMs = 10;
  int error = 0;
  for (;;) {
    if (stopping()) end_with_the_server();
    // Reaped here unless the server's reaping is not set up.
    reap_children();
    if (shell_ < 0) break;
    int status = 0;
    const pid_t got = ::waitpid(shell, &status, WNOHANG);
    if (got == shell) {
      reaped(shell, status);
      break;
    }
    if (got < 0 && errno != EINTR) {
      error = errno;
      break;
    }
    const int timeout = reaping_owed() ? 0 : fds[0].fd >= 0 ? -1 : kLookAgainMs;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      // Without a wait that works, look again after a while all the same.
      pause_nanos(kLookAgainMs * 1'000'000L);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return error;
}

bool RunningCommand::reap_shell_by(long long deadline) noexcept {
  while (shell_ > 0) {
    int status = 0;
    const pid_t got = ::waitpid(shell_, &status, WNOHANG);
    if (got == shell_) {
      reaped(shell_, status);
      return true;
    }
    if (got < 0 && errno != EINTR) return false;
    if (monotonic_nanos() > deadline) return false;
    pause_nanos(200'000);
  }
  return true;
}

void RunningCommand::end() noexcept {
  if (shell_start_ == 0) return;
  reap_shell_by(sweep_command(*this, shell_, shell_start_, earlier_children_));
}

void RunningCommand::end_with_the_server() noexcept {
  StopSignals& signals = StopSignals::process();
  assert(signals.pending());
  // A second stop meanwhile is only noted.
  signals.set_stop_waits_for_command(true);
  end();
  signals.end_the_server();
}

bool RunningCommand::stopping() noexcept { return StopSignals::process().pending(); }

int RunningCommand::stop_fd() noexcept { return StopSignals::process().fd(); }

}  // namespace tarnwick
