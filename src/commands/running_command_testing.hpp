// What running_command.cpp shares with its tests: the bounds it works to,
// which the tests hold it to, and seams that only the tests set.
#pragma once

#include "system/proc.hpp"

namespace tarnwick::testing {

// How many levels below a process it takes a stop walks before it leaves
// the rest to come to the server as their parents exit. The last child of a
// process is taken in its place and counts no level, so a chain is walked
// whole; the bound holds the pins the walk keeps.
inline constexpr int kStopWalkDepth = 32;

// Called, when set, where a command's end has cleared the "command running"
// mark and not yet checked for a stop that came before.
void set_after_command_cleared(void (*hook)() noexcept) noexcept;

// Called, when set, after each look of a stop at the server's children.
void set_after_stop_look(void (*hook)() noexcept) noexcept;

// Makes a stop find children as `source` does, in place of the best the
// kernel has.
void set_stop_children_source(ChildrenSource source) noexcept;

}  // namespace tarnwick::testing
