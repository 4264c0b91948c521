// The server's processes: the process table as /proc lists it, and what the
// stop signals do to the command that run_child waits for and to the
// processes that command started. Also the set-up of the server's own
// standard streams, signals and reaping at start-up.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwick {

// What /proc/PID/stat tells of a process: its state letter ('Z' for a
// zombie), its parent, the processor time it has used so far in user and in
// system mode, how many threads it has, and when it started, since boot.
// Times are in clock ticks (sysconf(_SC_CLK_TCK) a second).
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  long threads = 0;
  unsigned long long start = 0;
};

// Reads into the stack, so that it works when memory has run out. Nothing
// when the process is gone.
[[nodiscard]] std::optional<ProcessStat> stat_of(pid_t pid);

namespace detail {
// The PID a /proc entry names, for a process or a thread; nothing for the
// other entries.
std::optional<pid_t> pid_named(std::string_view name) noexcept;
}  // namespace detail

// Calls `on_process(pid)` for every process /proc lists; false when the
// table cannot be read.
template <class OnProcess>
bool for_each_process(OnProcess&& on_process) {
  // Closed however the walk ends: `on_process` may throw.
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (const std::optional<pid_t> pid = detail::pid_named(entry->d_name)) on_process(*pid);
  }
  return true;
}

// Where a process's children are read from: the kernel's per-thread
// children lists (/proc/PID/task/TID/children), or a walk of every process
// in /proc, which costs as much as the machine has processes.
enum class ChildrenSource { kChildrenFiles, kProcessTable };

// The children lists where this kernel has them, else the walk.
[[nodiscard]] ChildrenSource best_children_source() noexcept;

namespace detail {
bool for_each_child(pid_t parent, ChildrenSource source, void (*on_child)(void*, pid_t), void* context,
                    long threads);
}  // namespace detail

// Calls `on_child(pid)` for every child of `parent`, zombies included;
// nothing when `parent` is gone. False when the children cannot be read.
// Reads into the stack; `on_child` may throw, and the walk is then closed.
// `threads`, when known to be 1, spares the look for the other threads.
template <class OnChild>
bool for_each_child(pid_t parent, OnChild&& on_child, ChildrenSource source = best_children_source(),
                    long threads = 0) {
  using Callback = std::remove_reference_t<OnChild>;
  return detail::for_each_child(
      parent, source, [](void* context, pid_t child) { (*static_cast<Callback*>(context))(child); },
      static_cast<void*>(&on_child), threads);
}

// Sets up what a stop does and how the processes the server adopts are
// reaped. A stop (SIGTERM, SIGINT or SIGHUP) while a command runs ends that
// command with all it started, then the server by the same signal; idle, it
// ends the server at once. The server becomes a child subreaper, so that a
// process of the command whose parent exits is still found. SIGCHLD stays
// blocked, so that no exit of an adopted process interrupts the server's
// own waits (the store's busy wait above all); reap_children() reaps them.
// Call once, before any child is started. More in docs/processes.md.
void end_children_with_the_server();

// Becomes readable when a child of the server has exited; -1 when
// end_children_with_the_server has not set it up.
[[nodiscard]] int child_exit_fd() noexcept;

// Reaps every child of the server that has exited, between requests and
// while a command runs alike: the exit status of the running command's
// shell goes to that command, and every other child is one the server
// adopted, whose status nobody waits for. Does nothing unless
// end_children_with_the_server has set the reaping up.
void reap_children() noexcept;

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no descriptor the server opens later takes its place and
// is read or written as that stream. Call first.
void open_missing_standard_streams();

// Holds SIGTERM, SIGINT and SIGHUP back for its lifetime; one that came
// meanwhile is delivered when it goes.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() noexcept;
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

namespace detail {
// Called, when set, where ~RunningCommand has checked for a stop and not yet
// cleared the mark of a running command: a test raises a stop there.
inline void (*g_after_stop_check)() noexcept = nullptr;
}  // namespace detail

// The command that run_child waits for, known to the stop code and to the
// reaping while it lives; one at a time. The server is a child subreaper,
// so a process of the command whose parent exits becomes the server's
// child; the children the server had before the shell started are someone
// else's (jobs that earlier commands detached) and are left alone.
class RunningCommand {
 public:
  // From here until it goes, an ending signal waits for the command to be
  // ended.
  RunningCommand() noexcept;
  // When an ending signal has come, ends the command (once its shell has
  // started) and then the server by that signal; otherwise reaps every
  // adopted child that exited meanwhile. REQUIRES: the shell, if started,
  // has been reaped.
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Notes the server's children now, which the command's end leaves alone.
  // Costs as much as the server has children, not the machine processes.
  // Call before the shell starts. Throws std::bad_alloc.
  void note_earlier_children();
  // Starts the shell with `spawn(pid)`, which gives 0 and the shell's pid or
  // an errno value, unless a stop has come: then the server ends by it and
  // nothing is started. A stop that comes while the shell starts waits until
  // it has started, and then ends it.
  template <class Spawn>
  int start(Spawn&& spawn) {
    const EndingSignalsHeld held;
    if (stopping()) end_with_the_server();
    pid_t pid = -1;
    const int error = spawn(pid);
    if (error == 0) started(pid);
    return error;
  }
  // The shell's pid while it is unreaped; -1 before it starts and once it
  // has been reaped.
  [[nodiscard]] pid_t shell() const noexcept { return shell_; }
  // The shell's wait status, once it has been reaped.
  [[nodiscard]] int shell_status() const noexcept { return shell_status_; }
  // Child `pid` of the server has been reaped with `status`: the shell's
  // status is kept, and any other PID is free to be taken again.
  void reaped(pid_t pid, int status) noexcept;

  // Kills the shell, every process below it, and every process the server
  // adopted since the shell started, with everything below those. Each is
  // killed as soon as it is found and its children are read after, when it
  // can start no more; what a killed process leaves comes to the server,
  // where the next look finds it. Ends once everything killed has exited
  // and nothing new turns up, after a bounded number of looks. When the
  // children cannot be read, or memory runs out, only those found by then
  // are killed, the shell at least. Nothing before the shell has started.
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
  void started(pid_t shell) noexcept;

  pid_t shell_ = -1;
  unsigned long long shell_start_ = 0;  // 0 until started, then at least 1
  int shell_status_ = 0;
  std::vector<pid_t> earlier_children_;  // sorted
};

}  // namespace tarnwick
