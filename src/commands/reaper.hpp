// The reaping of the server's children: SIGCHLD, held blocked, read from a
// descriptor; the reaping between requests and while a command runs, a
// batch at a time; and whether the server can have children at all. More in
// docs/processes.md.
#pragma once

#include <sys/types.h>

namespace tarnwick {

class RunningCommand;

// How many children one reaping reaps at most: each waitpid walks the
// server's children, which may be thousands.
inline constexpr int kReapBatch = 64;

// Sets up what a stop does and how the processes the server adopts are
// reaped. A stop (SIGTERM, SIGINT or SIGHUP) while a command runs ends that
// command with all it started, then the server by the same signal; idle, it
// ends the server at once. The server becomes a child subreaper, so that a
// process of the command whose parent exits is still found. SIGCHLD stays
// blocked, so that no exit of an adopted process interrupts the server's
// own waits (the store's busy wait above all); reap_children() reaps them.
// Call once, on the main thread, before any child is started.
void install_stop_signals_child_exit_fd_and_subreaper();

// The reaping of one process's children, and what it knows of them.
class Reaper {
 public:
  // The server's, which the functions below use.
  static Reaper& process() noexcept;

  // Reaps nothing until started. `self` is the server's PID, 0 for the one
  // getpid() gives until note_self().
  constexpr explicit Reaper(pid_t self = 0) noexcept : self_(self) {}

  // Notes the server's PID, that of its main thread. Call on that thread.
  void note_self() noexcept;
  // Holds SIGCHLD blocked, with its default disposition, and starts the
  // reaping with a descriptor that reads it; makes the server a child
  // subreaper.
  void set_up() noexcept;
  // Reaps from here on, woken by `child_exit_fd` (-1 for none); the first
  // reaping is owed.
  void start(int child_exit_fd) noexcept;

  [[nodiscard]] pid_t self() const noexcept;
  [[nodiscard]] int child_exit_fd() const noexcept { return child_exit_fd_; }
  // As reap_children(), reaping_owed(), has_no_children() and
  // reap_children_when_due() below.
  bool reap() noexcept;
  [[nodiscard]] bool owed() const noexcept { return owed_; }
  [[nodiscard]] bool has_no_children() const noexcept;
  void reap_when_due() noexcept;

  // A shell is about to start: the server has a child from here on.
  void shell_starting() noexcept { childless_ = false; }
  // The command whose shell's exit status the reaping keeps; none when
  // nullptr.
  [[nodiscard]] RunningCommand* running() const noexcept { return running_; }
  void set_running(RunningCommand* command) noexcept { running_ = command; }

 private:
  // As PID 1 of its PID namespace (a container's entry point) the server is
  // the reaper of every orphan there, not only of its descendants': a process
  // that joined the namespace from outside (nsenter, an exec into the
  // container) may leave one to it at any time, so having none is never known.
  [[nodiscard]] bool can_be_childless() const noexcept { return self() != 1; }

  // SIGCHLD, held blocked, as a descriptor the request loop can wait on.
  int child_exit_fd_ = -1;
  bool reaping_ = false;
  // The last reaping stopped at its bound, or for a stop, with children left.
  bool owed_ = false;
  long long last_reap_ = 0;
  // The last reaping found the server with no child at all, and no shell has
  // started since: it has none then, and none can be adopted, as only its
  // descendants could come to it. Never as PID 1 (see can_be_childless).
  bool childless_ = false;
  RunningCommand* running_ = nullptr;
  // The server's own PID, once noted.
  pid_t self_ = 0;
};

// Becomes readable when a child of the server has exited; -1 when
// install_stop_signals_child_exit_fd_and_subreaper has not set it up.
[[nodiscard]] int child_exit_fd() noexcept;

// Reaps children of the server that have exited, between requests and
// while a command runs alike: the exit status of the running command's
// shell goes to that command, and every other child is one the server
// adopted, whose status nobody waits for. Reaps at most a bounded number in
// one call, and none once a stop is pending, so that children that keep
// exiting never hold a request or a stop back. Gives whether it left some:
// then reaping_owed() is true until a call finds none left. Does nothing
// unless install_stop_signals_child_exit_fd_and_subreaper has set the
// reaping up.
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

}  // namespace tarnwick
