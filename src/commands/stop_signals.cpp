#include "commands/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace tarnwick {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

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

}  // namespace

StopSignals& StopSignals::process() noexcept {
  // Constant-initialized: the handler may reach it before anything else.
  static constinit StopSignals signals;
  return signals;
}

// A signal that ends the server while a child runs is taken by the wait for
// the child: the handler records it and wakes the wait through a self-pipe.
void StopSignals::on_ending_signal(int sig) {
  StopSignals& signals = process();
  if (signals.stop_waits_for_command_ == 0) end_by(sig);
  const int saved = errno;
  signals.signal_ = sig;
  if (::write(signals.wake_write_, "", 1) < 0) {
    // A full pipe has woken the wait already.
  }
  errno = saved;
}

bool StopSignals::install() noexcept {
  assert(this == &process() && "the handlers act on the process's own");
  int wake[2];
  // Without the pipe the signals keep their default: the server ends at once.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_read_ = wake[0];
  wake_write_ = wake[1];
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
  return true;
}

void StopSignals::end_the_server() const noexcept {
  assert(pending());
  end_by(signal_);
}

}  // namespace tarnwick
