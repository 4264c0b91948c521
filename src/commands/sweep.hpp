// The stop's sweep: it finds a command's processes from the server's
// children down, pins each, kills it, and only then reads its children;
// what it met it keeps in tables set aside in static storage, as it runs
// when memory may be gone. More in docs/processes.md.
#pragma once

#include <sys/types.h>

#include <vector>

#include "system/proc.hpp"

namespace tarnwick {

class RunningCommand;

// How often a stop looks for what the command's processes left behind. A
// job that an earlier command detached may keep orphaning processes, which
// cannot be told from the command's own, so the looks are counted rather
// than run until one finds nothing.
inline constexpr int kLooks = 8;

// How many levels below a process it takes a stop walks before it leaves
// the rest to come to the server as their parents exit. The last child of a
// process is taken in its place and counts no level, so a chain is walked
// whole; the bound holds the pins the walk keeps.
inline constexpr int kStopWalkDepth = 32;

// Where the server's children are read from, by a stop and by a command
// that notes the earlier ones: the best the kernel has, unless a test chose.
[[nodiscard]] ChildrenSource stop_children_source() noexcept;

// Kills the shell, every process below it, and every process the server
// adopted since the shell started (at `shell_start`, in clock ticks after
// boot) but `earlier_children` (sorted), with everything below those. The
// server's children it reaps meanwhile, the shell among them, are handed to
// `command`. Ends once everything killed has exited and nothing new turns
// up, or after kLooks looks; every wait is bounded. Needs no memory. Gives
// the time (CLOCK_MONOTONIC, in nanoseconds) until which the shell is still
// waited for: 0 when it is a process the server may not signal.
[[nodiscard]] long long sweep_command(RunningCommand& command, pid_t shell, unsigned long long shell_start,
                                      const std::vector<pid_t>& earlier_children) noexcept;

}  // namespace tarnwick
