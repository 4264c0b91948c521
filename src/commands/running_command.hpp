// The server's processes: the set-up of its stop signals and reaping at
// start-up, the command that run_child waits for, and the stop, which ends
// that command with everything it started before the server ends by the
// signal. More in docs/processes.md.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <vector>

namespace tarnwick {

// Sets up what a stop does and how the processes the server adopts are
// reaped. A stop (SIGTERM, SIGINT or SIGHUP) while a command runs ends that
// command with all it started, then the server by the same signal; idle, it
// ends the server at once. The server becomes a child subreaper, so that a
// process of the command whose parent exits is still found. SIGCHLD stays
// blocked, so that no exit of an adopted process interrupts the server's
// own waits (the store's busy wait above all); reap_children() reaps them.
// Call once, on the main thread, before any child is started.
void end_children_with_the_server();

// Becomes readable when a child of the server has exited; -1 when
// end_children_with_the_server has not set it up.
[[nodiscard]] int child_exit_fd() noexcept;

// Reaps children of the server that have exited, between requests and
// while a command runs alike: the exit status of the running command's
// shell goes to that command, and every other child is one the server
// adopted, whose status nobody waits for. Reaps at most a bounded number in
// one call, and none once a stop is pending, so that children that keep
// exiting never hold a request or a stop back. Gives whether it left some:
// then reaping_owed() is true until a call finds none left. Does nothing
// unless end_children_with_the_server has set the reaping up.
bool reap_children() noexcept;

// Whether the last reaping left exited children behind. child_exit_fd()
// need not become readable for them: a wait must not block while it is true.
[[nodiscard]] bool reaping_owed() noexcept;

// Whether the server is known to have no child at all: a reaping found
// none, and no command has started since. Then none can exit, nor come to
// the server, until one starts. Never as PID 1 of a PID namespace, to which
// every orphan there comes, whoever started it.
[[nodiscard]] bool has_no_children() noexcept;

// Reaps when reaping is owed or when some time has passed since the last
// look, for a loop between requests it already holds: the zombies stay few
// however long a burst lasts, without a system call for every request.
void reap_children_when_due() noexcept;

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
  // when end_children_with_the_server did not set the signals up.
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
