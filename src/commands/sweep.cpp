#include "commands/sweep.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "commands/reaper.hpp"
#include "commands/running_command.hpp"
#include "commands/running_command_testing.hpp"
#include "system/monotonic_clock.hpp"
#include "system/proc.hpp"

namespace tarnwick {

namespace {

// How many of the server's children one look reads at most.
constexpr std::uint32_t kMostInALook = 32768;
// How long a stop waits, from its first wait on, for the processes it killed
// to exit and for the shell to be reaped; one that does not (held in the
// kernel, say) is waited for no longer.
constexpr long long kExitWaitNanos = 1'000'000'000;

// Processes a stop has met, by PID and start (a PID met again with another
// start is a new process), in storage set aside for it: a stop runs when
// memory may be gone. One stop at a time uses it.
class ProcessesMet {
 public:
  static constexpr std::uint32_t kCapacity = 8192;

  void clear() noexcept {
    count_ = 0;
    std::memset(slots_, 0, sizeof slots_);
  }
  // Notes a process; false when it was noted before. When the storage is
  // full it notes nothing, and says the process is new.
  bool note(pid_t pid, unsigned long long start) noexcept {
    std::uint32_t slot = find(pid, start);
    if (slots_[slot] != 0) return false;
    if (count_ < kCapacity) {
      met_[count_] = {pid, false, start};
      slots_[slot] = ++count_;
    }
    return true;
  }
  [[nodiscard]] bool contains(pid_t pid, unsigned long long start) const noexcept {
    return slots_[find(pid, start)] != 0;
  }
  // Marks a process noted as one whose SIGKILL was refused: it lives on.
  void refused(pid_t pid, unsigned long long start) noexcept {
    const std::uint32_t slot = find(pid, start);
    if (slots_[slot] != 0) met_[slots_[slot] - 1].refused = true;
  }
  [[nodiscard]] bool was_refused(pid_t pid, unsigned long long start) const noexcept {
    const std::uint32_t slot = find(pid, start);
    return slots_[slot] != 0 && met_[slots_[slot] - 1].refused;
  }
  [[nodiscard]] std::uint32_t size() const noexcept { return count_; }
  // Whether the i-th process noted has exited (gone, a zombie, or its PID
  // taken by a process that started at another time), or is one that was
  // not killed and so is not waited for.
  [[nodiscard]] bool has_exited_or_refused(std::uint32_t i) const noexcept {
    if (met_[i].refused) return true;
    const std::optional<ProcessStat> now = stat_of(met_[i].pid);
    return !now || now->ended() || now->start != met_[i].start;
  }

 private:
  // At most half full, so a probe always ends at a free slot.
  static constexpr std::uint32_t kSlots = 2 * kCapacity;
  static_assert(kSlots > kCapacity);
  // The slot of the process, or the free slot where it would go.
  std::uint32_t find(pid_t pid, unsigned long long start) const noexcept {
    std::uint32_t slot = (static_cast<std::uint32_t>(pid) * 2654435761u) % kSlots;
    for (; slots_[slot] != 0; slot = (slot + 1) % kSlots) {
      const Met& k = met_[slots_[slot] - 1];
      if (k.pid == pid && k.start == start) break;
    }
    return slot;
  }

  struct Met {
    pid_t pid;
    bool refused;
    unsigned long long start;
  };
  Met met_[kCapacity];
  std::uint32_t slots_[kSlots];  // 1 + the index in met_, 0 when free
  std::uint32_t count_ = 0;
};

// Where the walk of the process table puts what it read of each process,
// when the kernel has no children lists: the PIDs under which the children
// of a process are looked for, then checked one by one.
class ProcessTable {
 public:
  static constexpr std::uint32_t kCapacity = 32768;

  void read() noexcept {
    count_ = 0;
    for_each_process([this](pid_t pid) {
      const std::optional<ProcessStat> stat = stat_of(pid);
      if (stat && count_ < kCapacity) entries_[count_++] = {pid, stat->parent};
    });
  }
  // Until `on_child` gives false, when it gives a bool.
  template <class OnChild>
  void for_each_listed_child(pid_t parent, OnChild&& on_child) const {
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (entries_[i].parent != parent) continue;
      if constexpr (std::is_void_v<std::invoke_result_t<OnChild&, pid_t>>) {
        on_child(entries_[i].pid);
      } else if (!on_child(entries_[i].pid)) {
        return;
      }
    }
  }

 private:
  struct Entry {
    pid_t pid;
    pid_t parent;
  };
  Entry entries_[kCapacity];
  std::uint32_t count_ = 0;
};

// What every stop shares: the tables set aside for it in static storage,
// and what a test set in place of what the kernel has.
struct Sweeps {
  // What a stop killed, and the zombies it met that it had not killed.
  ProcessesMet killed;
  ProcessesMet zombies;
  ProcessTable table;
  void (*after_look)() noexcept = nullptr;
  std::optional<ChildrenSource> forced_source;
};
Sweeps g_sweeps;

// One stop of one command: what it has killed, and how it finds the rest.
class Sweep {
 public:
  Sweep(RunningCommand& command, unsigned long long shell_start, const std::vector<pid_t>& earlier) noexcept
      : command_(command), self_(Reaper::process().self()), shell_start_(shell_start), earlier_(earlier),
        source_(stop_children_source()) {
    g_sweeps.killed.clear();
    g_sweeps.zombies.clear();
  }

  // The server's children that are the command's and everything below
  // them. The shell, when given, goes first, so that it starts nothing more
  // while the others are found. Gives how many processes it took, and how
  // many it met that had exited by themselves since the last look: what one
  // of those had left may have come to the server after the list was read,
  // and only a later look finds it.
  std::uint32_t look(pid_t shell) noexcept {
    const std::uint32_t before = changes_;
    if (source_ == ChildrenSource::kProcessTable) g_sweeps.table.read();
    if (shell > 0) {
      shell_ = shell;
      take(shell, nullptr, 0);
    }
    // Each as it is read: what comes to the server meanwhile is read too,
    // up to a bound, lest processes that come faster than they are taken
    // keep one look going.
    std::uint32_t read = 0;
    const auto take_adopted = [&](pid_t pid) {
      take(pid, nullptr, 0);
      return ++read < kMostInALook;
    };
    if (source_ == ChildrenSource::kProcessTable) {
      g_sweeps.table.for_each_listed_child(self_, take_adopted);
    } else {
      // The kernel reads a list on from a position, counted from its head:
      // a child reaped meanwhile moves those after it up a place, and as
      // many of the processes that came at its end (what a killed process
      // hands on as it exits) are passed over. Only the server reaps its
      // children, so a reading that reaped none missed none, and one that
      // did is followed by another.
      for (std::uint32_t reaped = reaped_;; reaped = reaped_) {
        for_each_child(self_, take_adopted, source_, 1);
        if (reaped_ == reaped || read >= kMostInALook) break;
      }
    }
    if (testing::kHasSeams && g_sweeps.after_look != nullptr) g_sweeps.after_look();
    return changes_ - before;
  }

  // Waits until every process killed so far has exited, so that whatever
  // it orphaned has come to the server; false once the time for that is up.
  // A process that may not be signalled is not waited for.
  bool wait_for_exits() noexcept {
    const long long deadline = this->deadline();
    while (exited_ < g_sweeps.killed.size()) {
      if (g_sweeps.killed.has_exited_or_refused(exited_)) {
        ++exited_;
        continue;
      }
      if (monotonic_nanos() > deadline) return false;
      pause_nanos(100'000);
    }
    return true;
  }

  // The end of the time the stop waits, counted from its first wait.
  long long deadline() noexcept {
    if (deadline_ == 0) deadline_ = monotonic_nanos() + kExitWaitNanos;
    return deadline_;
  }

  // Whether the shell is a process the server may not signal: it lives on,
  // and its end is not waited for.
  [[nodiscard]] bool shell_refused() const noexcept { return shell_refused_; }

 private:
  // Takes `pid` when it is the command's: a child of the server that
  // started no earlier than the shell and is not one of the server's
  // earlier children, or a child of `parent`, pinned and killed already. It
  // is pinned first, and what is read and signalled goes through the pin.
  //
  // Down a chain the walk goes on in the same call: the last child of a
  // process is taken in its place, once the process has no other child left
  // to check against it, so that only the pins of the processes with
  // children still to take are held, and `depth` counts those. A chain of
  // any length costs one call and two pins.
  void take(pid_t pid, const PinnedProcess* parent, int depth) noexcept {
    assert(depth <= kStopWalkDepth);
    // The parent, once the walk has gone down to its last child.
    PinnedProcess above;
    PinnedProcess process;
    for (;;) {
      // A stop reaps none of the server's earlier children, so an earlier
      // child's PID is still that child's.
      if (parent == nullptr) {
        if (std::binary_search(earlier_.begin(), earlier_.end(), pid)) return;
        // A child of the server that has exited is reaped, which costs one
        // call where a look at it would cost five, and keeps the server's
        // children few to read however fast the command's processes die. A
        // zombie starts nothing and has handed its children on; what it left
        // may have come to the server after the list was read, so the look
        // counts it, and a later one finds those.
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          command_.reaped(pid, status);
          ++changes_;
          ++reaped_;
          return;
        }
      }
      process = PinnedProcess(pid);
      const std::optional<ProcessStat> stat = process.stat();
      if (!stat) return;
      // A process whose main thread has ended shows as a zombie, yet lives
      // while another thread does, and starts processes.
      if (stat->ended()) {
        if (!g_sweeps.killed.contains(pid, stat->start) && g_sweeps.zombies.note(pid, stat->start)) ++changes_;
        return;
      }
      if (stat->parent == self_) {
        if (stat->start < shell_start_ || std::binary_search(earlier_.begin(), earlier_.end(), pid)) return;
      } else if (parent == nullptr || stat->parent != parent->pid() || !parent->unreaped()) {
        // Not the parent's child, or the parent's PID may be another's now:
        // as long as the parent is unreaped, its PID is its own, and so the
        // parent just read was it.
        return;
      }
      // Checked: the parent's pin is needed no more.
      above = PinnedProcess();
      parent = nullptr;
      if (g_sweeps.killed.note(pid, stat->start)) {
        ++changes_;
        if (!process.signal(SIGKILL) && errno == EPERM) {
          // Not the server's to end (it made itself another user, or root).
          // It is no exit to wait for, and it lives: its PID stays its own,
          // so its children are still found under it.
          g_sweeps.killed.refused(pid, stat->start);
          if (pid == shell_) shell_refused_ = true;
        }
      } else if (!g_sweeps.killed.was_refused(pid, stat->start)) {
        // Killed, and walked, already.
        return;
      }
      // A process killed starts no other, so the children it has now are
      // all it will have; one that may not be killed is read again each time
      // it is met. Each child is taken once the next is read, the last one
      // in this call. Those of a process at the depth bound but the last
      // come to the server as their parent exits, and a later look finds
      // them.
      pid_t last = 0;
      const auto below = [&](pid_t child) {
        if (last > 0 && depth < kStopWalkDepth) take(last, &process, depth + 1);
        last = child;
      };
      if (source_ == ChildrenSource::kProcessTable) {
        g_sweeps.table.for_each_listed_child(pid, below);
      } else {
        process.for_each_child(below, stat->threads);
      }
      if (last == 0) return;
      above = std::move(process);
      parent = &above;
      pid = last;
    }
  }

  RunningCommand& command_;
  const pid_t self_;
  const unsigned long long shell_start_;
  const std::vector<pid_t>& earlier_;
  const ChildrenSource source_;
  pid_t shell_ = -1;
  bool shell_refused_ = false;
  std::uint32_t changes_ = 0;  // processes killed, noted or not, and zombies met
  std::uint32_t reaped_ = 0;   // of the server's children
  std::uint32_t exited_ = 0;   // the first so many noted have exited
  long long deadline_ = 0;
};

}  // namespace

void testing::set_after_stop_look(void (*hook)() noexcept) noexcept { g_sweeps.after_look = hook; }

void testing::set_stop_children_source(ChildrenSource source) noexcept { g_sweeps.forced_source = source; }

ChildrenSource stop_children_source() noexcept {
  if (testing::kHasSeams && g_sweeps.forced_source) return *g_sweeps.forced_source;
  return best_children_source();
}

long long sweep_command(RunningCommand& command, pid_t shell, unsigned long long shell_start,
                        const std::vector<pid_t>& earlier_children) noexcept {
  Sweep sweep(command, shell_start, earlier_children);
  sweep.look(shell);
  // Done when a look after every killed process has exited finds nothing.
  for (int looks = 1; looks < kLooks; ++looks) {
    const bool settled = sweep.wait_for_exits();
    if (sweep.look(-1) == 0 && settled) break;
  }
  // A shell the server may not signal is reaped only if it has exited.
  return sweep.shell_refused() ? 0 : sweep.deadline();
}

}  // namespace tarnwick
