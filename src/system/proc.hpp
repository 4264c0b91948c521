// The process table as /proc shows it: a process's state, parent and times,
// the processes it lists, and a process pinned by its /proc directory so
// that what is read and signalled through it is that process's even after
// its PID has gone to another. Nothing here allocates: a stop uses it when
// memory has run out.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <type_traits>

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

  // Whether every thread of the process has ended. The state is its main
  // thread's: one that has ended (pthread_exit) shows 'Z' while the other
  // threads run on, and it is counted among the threads until they end.
  [[nodiscard]] bool ended() const noexcept { return state == 'X' || (state == 'Z' && threads <= 1); }
};

// The process that has the PID now; nothing when none has it.
[[nodiscard]] std::optional<ProcessStat> stat_of(pid_t pid) noexcept;

// Where a process's children are read from: the kernel's per-thread
// children lists (/proc/PID/task/TID/children), or a walk of every process
// in /proc, which costs as much as the machine has processes.
enum class ChildrenSource { kChildrenFiles, kProcessTable };

// The children lists where this kernel has them, else the walk.
[[nodiscard]] ChildrenSource best_children_source() noexcept;

namespace detail {
// The PID a /proc entry names, for a process or a thread; nothing for the
// other entries.
std::optional<pid_t> pid_named(std::string_view name) noexcept;

// Gives whether to go on.
using OnPid = bool (*)(void* context, pid_t pid);
bool for_each_process(OnPid on_process, void* context);
bool for_each_child(pid_t parent, ChildrenSource source, OnPid on_child, void* context, long threads);
bool for_each_pinned_child(int dir, pid_t parent, OnPid on_child, void* context, long threads);

// A callable that gives nothing goes on to the end; one that gives a bool
// stops the walk when it gives false.
template <class F>
OnPid trampoline() {
  return [](void* context, pid_t pid) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, pid_t>>) {
      (*static_cast<F*>(context))(pid);
      return true;
    } else {
      return static_cast<bool>((*static_cast<F*>(context))(pid));
    }
  };
}
template <class F>
void* context_of(F& f) {
  return const_cast<void*>(static_cast<const void*>(&f));
}
}  // namespace detail

// Calls `on_process(pid)` for every process /proc lists, until it gives
// false if it gives a bool; false when the table cannot be read.
// `on_process` may throw; the walk is then closed.
template <class OnProcess>
bool for_each_process(OnProcess&& on_process) {
  using F = std::remove_reference_t<OnProcess>;
  return detail::for_each_process(detail::trampoline<F>(), detail::context_of(on_process));
}

// Calls `on_child(pid)` for every child of `parent`, zombies included,
// until it gives false if it gives a bool; nothing when `parent` is gone.
// False when the children cannot be read. `on_child` may throw, and the
// walk is then closed. `threads`, when known to be 1, spares the look for
// the other threads.
template <class OnChild>
bool for_each_child(pid_t parent, OnChild&& on_child, ChildrenSource source = best_children_source(),
                    long threads = 0) {
  using F = std::remove_reference_t<OnChild>;
  return detail::for_each_child(parent, source, detail::trampoline<F>(), detail::context_of(on_child), threads);
}

// A process held by its /proc/PID directory, opened before anything else is
// read of it. The kernel ties the directory to the process it named when it
// was opened: once that process has been reaped, reads through it fail and
// signals through it fail with ESRCH, even when its PID has gone to a new
// process meanwhile. So a pinned process's state, parent and children are
// its own, and a signal reaches it or nobody.
class PinnedProcess {
 public:
  PinnedProcess() noexcept = default;
  // Pins the process that has `pid` now; empty when none has it, or no
  // descriptor is left.
  explicit PinnedProcess(pid_t pid) noexcept;
  ~PinnedProcess();
  PinnedProcess(PinnedProcess&& other) noexcept : pid_(other.pid_), dir_(other.dir_) { other.dir_ = -1; }
  // Lets go of the process held, and holds `other`'s.
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  explicit operator bool() const noexcept { return dir_ >= 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Nothing once the process has been reaped.
  [[nodiscard]] std::optional<ProcessStat> stat() const noexcept;
  // Its children from the kernel's children lists; none once it has been
  // reaped. `threads` as for for_each_child.
  template <class OnChild>
  bool for_each_child(OnChild&& on_child, long threads) const {
    using F = std::remove_reference_t<OnChild>;
    return detail::for_each_pinned_child(dir_, pid_, detail::trampoline<F>(), detail::context_of(on_child),
                                         threads);
  }
  // Sends `sig` (0 to only ask) to the process pinned. False, with errno
  // set, when it was not sent: ESRCH once the process has been reaped, EPERM
  // when this process may not signal it (another user's), EBADF when nothing
  // is pinned. A zombie still takes signals. Where the kernel cannot signal
  // through the directory (before Linux 5.1), the PID is signalled.
  bool signal(int sig) const noexcept;
  // Whether the process has not been reaped yet: running, or a zombie,
  // whether or not this process may signal it.
  [[nodiscard]] bool unreaped() const noexcept;

 private:
  pid_t pid_ = 0;
  int dir_ = -1;
};

}  // namespace tarnwick
