// The command that run_child waits for, from its start to its end: the
// stop ends it with everything it started (the sweep, sweep.hpp) before the
// server ends by the signal (stop_signals.hpp), and the reaping hands it its
// shell's status (reaper.hpp). More in docs/processes.md.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <vector>

namespace tarnwick {

// The command that run_child waits for, known to the stop code and to the
// reaping while it lives; one at a time: one made while another lives is
// refused, and starts nothing. The server is a child subreaper,
// so a process of the command whose parent exits becomes the server's
// child; the children the server had before the shell started are someone
// else's (jobs that earlier commands detached) and are left alone.
class RunningCommand {
 public:
  // From here until it goes, an ending signal waits for the command to be
  // ended.
  RunningCommand() noexcept;
  // A shell left unreaped (a return before its wait) is ended with all it
  // started, and reaped. Then, when an ending signal has come, ends the
  // server by it.
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Notes the server's children now, which the command's end leaves alone.
  // Costs as much as the server has children, not the machine processes.
  // Call before the shell starts. Throws std::bad_alloc.
  void note_earlier_children();
  // Starts the shell with `spawn(pid)`, which gives 0 and the shell's pid or
  // an errno value, unless a stop has come: then the server ends by it and
  // nothing is started. A stop that comes while the shell starts is acted on
  // by the wait that follows, which then ends the shell. A command refused
  // gives EBUSY and starts nothing; a stop is the live command's to act on.
  template <class Spawn>
  int start(Spawn&& spawn) {
    if (refused_) return EBUSY;
    if (stopping()) end_with_the_server();
    starting();
    pid_t pid = -1;
    const int error = spawn(pid);
    if (error == 0) shell_ = pid;
    return error;
  }
  // Waits for the shell to exit and reaps it, reaping whatever else exits
  // meanwhile; a stop ends the command and the server. 0, or an errno value.
  int wait() noexcept;
  // The shell's pid while it is unreaped; -1 before it starts and once it
  // has been reaped.
  [[nodiscard]] pid_t shell() const noexcept { return shell_; }
  // The shell's wait status, once it has been reaped.
  [[nodiscard]] int shell_status() const noexcept { return shell_status_; }
  // Child `pid` of the server has been reaped with `status`: the shell's
  // status is kept, and any other PID is free to be taken again.
  void reaped(pid_t pid, int status) noexcept;

  // Kills the shell, every process below it, and every process the server
  // adopted since the shell started, with everything below those, then
  // reaps the shell. Each process is pinned, checked to be the one that was
  // found, killed, and only then are its children read, when they are all
  // it will ever have; what a killed process leaves comes to the server,
  // where the next look finds it. Ends once everything killed has exited
  // and nothing new turns up, or after a bounded number of looks; every
  // wait is bounded. Needs no memory. Nothing before the shell has started.
  void end() noexcept;
  // Ends the command and then the server by the signal that arrived.
  [[noreturn]] void end_with_the_server() noexcept;

  // Whether an ending signal has come while a command ran.
  [[nodiscard]] static bool stopping() noexcept;
  // Becomes readable when an ending signal comes while a command runs; -1
  // when install_stop_signals_child_exit_fd_and_subreaper did not set the
  // signals up.
  [[nodiscard]] static int stop_fd() noexcept;

 private:
  // Notes the time the shell starts at the earliest.
  void starting() noexcept;
  // Waits for the shell until `deadline` (CLOCK_MONOTONIC, in nanoseconds)
  // at most; whether it was reaped.
  bool reap_shell_by(long long deadline) noexcept;

  pid_t shell_ = -1;
  unsigned long long shell_start_ = 0;  // clock ticks after boot; 0 until started
  int shell_status_ = 0;
  std::vector<pid_t> earlier_children_;  // sorted
  bool refused_ = false;                 // made while another command lived
};

}  // namespace tarnwick
