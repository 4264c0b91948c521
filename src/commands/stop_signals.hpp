// The stop signals, SIGTERM, SIGINT and SIGHUP, which end the server: idle,
// at once; while a command runs, once that command has been ended. Their
// handler only notes the signal then, and wakes the command's wait through
// a self-pipe. More in docs/processes.md.
#pragma once

#include <csignal>

namespace tarnwick {

class StopSignals {
 public:
  // The one the handlers act on.
  static StopSignals& process() noexcept;

  // Handles the stop signals, but for any the server inherited as ignored,
  // which stays ignored. False, and every signal left as it was, when the
  // self-pipe cannot be made: they then end the server at once.
  bool install() noexcept;

  // While set, an ending signal is only noted, and waits for the running
  // command to be ended.
  void set_stop_waits_for_command(bool waits) noexcept { stop_waits_for_command_ = waits ? 1 : 0; }
  // Whether an ending signal has come while a command ran.
  [[nodiscard]] bool pending() const noexcept { return signal_ != 0; }
  // Becomes readable when an ending signal comes while a command runs; -1 when
  // the signals were not installed.
  [[nodiscard]] int fd() const noexcept { return wake_read_; }
  // Ends the server by the ending signal that came. REQUIRES: pending().
  [[noreturn]] void end_the_server() const noexcept;

 private:
  static void on_ending_signal(int sig);

  // What the handler reads and writes.
  volatile std::sig_atomic_t stop_waits_for_command_ = 0;
  volatile std::sig_atomic_t signal_ = 0;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace tarnwick
