// The server's processes: the process table as /proc lists it, and what the
// stop signals do to the command that run_child waits for and to the
// processes that command started. Also the set-up of the server's own
// standard streams, signals and reaping at start-up.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

// What /proc/PID/stat tells of a process: its state letter ('Z' for a
// zombie), its parent and when it started, in clock ticks since boot.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
};

// Reads into the stack, so that it works when memory has run out. Nothing
// when the process is gone.
[[nodiscard]] std::optional<ProcessStat> stat_of(pid_t pid);

// Calls `on_process(pid)` for every process /proc lists; false when the
// table cannot be read.
template <class OnProcess>
bool for_each_process(OnProcess&& on_process) {
  // Closed however the walk ends: `on_process` may throw.
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0)
      continue;
    on_process(pid);
  }
  return true;
}

// Makes SIGTERM, SIGINT and SIGHUP, when one comes while run_child waits
// for a command, end that command as RunningCommand::end does (its shell,
// the processes below it, and the processes the server adopted since the
// shell started, with those below them; when the process table cannot be
// read or memory runs out, only those found by then), then end the server
// by the same signal. The server becomes a child subreaper, so that a
// process of the command whose parent exits is adopted by the server and
// found there. Processes adopted while earlier commands ran are left
// running and outlive the server (one that such a process leaves orphaned
// while the command runs cannot be told from the command's own, and is
// ended with it). Every adopted process that exits is reaped: at once while
// no command runs, otherwise when the command is over. Idle, the server
// ends at once. A signal the server was started with ignored stays ignored;
// when the pipe that wakes the wait cannot be made, nothing of this is set
// up, and all three end the server at once, command or not. Call once,
// before any child is started.
void end_children_with_the_server();

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no descriptor the server opens later takes its place and
// is read or written as that stream. Call first.
void open_missing_standard_streams();

// The command that run_child waits for, known to the stop code while it
// lives. The server is a child subreaper, so a process of the command whose
// parent exits becomes the server's child; the children the server had
// before the shell started are someone else's (jobs that earlier commands
// detached) and are left alone.
class RunningCommand {
 public:
  // From here until it goes, an ending signal waits for the command to be
  // ended, and the server leaves the children that exit unreaped, so that
  // the shell's exit status stays its own.
  RunningCommand() noexcept;
  // When an ending signal has come, ends the command (once its shell has
  // started) and then the server by that signal; otherwise reaps every
  // adopted child that exited meanwhile.
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Notes the server's children now, which the command's end leaves alone.
  // Call before the shell starts. Throws std::bad_alloc.
  void note_earlier_children();
  // The shell has started as `pid`.
  void started(pid_t shell) noexcept;
  // The shell has been reaped: its pid is no longer its own.
  void reaped() noexcept { shell_ = -1; }
  // The shell's pid; -1 until started, and again once reaped.
  [[nodiscard]] pid_t shell() const noexcept { return shell_; }

  // Kills the shell, every process below it, and every process the server
  // adopted since the shell started, with everything below those. Each is
  // stopped when found, so that none starts another unseen, and killed once
  // no new one turns up. When the process table cannot be read, or memory
  // runs out, only those found by then are killed, the shell at least, and
  // the one that could not be noted for want of memory.
  void end() const noexcept;
  // Ends the command, reaps its shell and ends the server by the signal
  // that arrived.
  [[noreturn]] void end_with_the_server() const noexcept;

  // Whether an ending signal has come while a command ran.
  [[nodiscard]] static bool stopping() noexcept;
  // Becomes readable when an ending signal comes while a command runs; -1
  // when end_children_with_the_server did not set the signals up.
  [[nodiscard]] static int stop_fd() noexcept;

 private:
  pid_t shell_ = -1;
  unsigned long long shell_start_ = 0;  // 0 until started, then at least 1
  std::vector<pid_t> earlier_children_;
};

}  // namespace tarnwick
