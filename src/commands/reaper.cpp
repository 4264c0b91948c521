#include "commands/reaper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "commands/running_command.hpp"
#include "commands/stop_signals.hpp"
#include "system/monotonic_clock.hpp"
#include "system/proc.hpp"

namespace tarnwick {

namespace {

// How long a loop between requests it holds goes without looking for exits.
constexpr long long kReapEveryNanos = 10'000'000;

}  // namespace

void install_stop_signals_child_exit_fd_and_subreaper() {
  Reaper& reaper = Reaper::process();
  reaper.note_self();
  if (!StopSignals::process().install()) return;
  reaper.set_up();
}

Reaper& Reaper::process() noexcept {
  static constinit Reaper reaper;
  return reaper;
}

void Reaper::note_self() noexcept {
  // The server's children are read from the main thread's list alone, as
  // it is the one thread that starts them and the one that adopts.
  self_ = ::getpid();
  assert(self_ == static_cast<pid_t>(::syscall(SYS_gettid)));
  (void)best_children_source();
}

void Reaper::set_up() noexcept {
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
  // Without the descriptor, adopted processes are still reaped between
  // requests.
  start(::signalfd(-1, &exits, SFD_NONBLOCK | SFD_CLOEXEC));
  // A process of a command whose parent has exited comes to the server, not
  // to init, so that a stop still finds it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void Reaper::start(int child_exit_fd) noexcept {
  child_exit_fd_ = child_exit_fd;
  reaping_ = true;
  last_reap_ = monotonic_nanos();
  // The first reaping looks whatever the descriptor says: children the
  // process had before it became the server (a wrapper's, that exec'ed it)
  // may have exited unsignalled, and with none at all the server knows it
  // has none from there on.
  owed_ = true;
}

pid_t Reaper::self() const noexcept { return self_ != 0 ? self_ : ::getpid(); }

bool Reaper::has_no_children() const noexcept {
  assert(!childless_ || can_be_childless());
  return childless_;
}

bool Reaper::reap() noexcept {
  if (!reaping_) return false;
  const int saved = errno;
  last_reap_ = monotonic_nanos();
  // What is read first: an exit after the reaping leaves the descriptor
  // readable for the next time. Nothing to read, and nothing owed from the
  // last time, means no child has exited since, and costs no wait. The
  // descriptor holds SIGCHLD alone, so one read empties it.
  if (child_exit_fd_ >= 0) {
    signalfd_siginfo info;
    if (::read(child_exit_fd_, &info, sizeof info) < 0 && errno == EAGAIN && !owed_) {
      errno = saved;
      return false;
    }
  }
  // Any child at all: the only one whose status matters, a running
  // command's shell, is handed to that command.
  owed_ = false;
  int status = 0;
  for (int reaped = 0;; ++reaped) {
    if (reaped == kReapBatch || StopSignals::process().pending()) {
      owed_ = true;
      break;
    }
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == ECHILD && can_be_childless()) childless_ = true;
    if (pid <= 0) break;
    if (running_ != nullptr) running_->reaped(pid, status);
  }
  errno = saved;
  return owed_;
}

void Reaper::reap_when_due() noexcept {
  // With no child there is nothing to reap, nor a clock to read for it.
  if (childless_) return;
  if (reaping_ && (owed_ || monotonic_nanos() - last_reap_ >= kReapEveryNanos)) reap();
}

int child_exit_fd() noexcept { return Reaper::process().child_exit_fd(); }

bool has_no_children() noexcept { return Reaper::process().has_no_children(); }

bool reaping_owed() noexcept { return Reaper::process().owed(); }

bool reap_children() noexcept { return Reaper::process().reap(); }

void reap_children_when_due() noexcept { Reaper::process().reap_when_due(); }

}  // namespace tarnwick
