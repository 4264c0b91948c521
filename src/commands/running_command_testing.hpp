// Seams that only the tests set, in the running command and the stop's
// sweep; read in debug builds alone (seams.hpp), so that a release build
// pays nothing for them.
#pragma once

#include "seams.hpp"
#include "system/proc.hpp"

namespace tarnwick::testing {

// Called, when set, where a command's end has cleared the "command running"
// mark and not yet checked for a stop that came before.
void set_after_command_cleared(void (*hook)() noexcept) noexcept;

// Called, when set, after each look of a stop at the server's children.
void set_after_stop_look(void (*hook)() noexcept) noexcept;

// Makes a stop find children as `source` does, in place of the best the
// kernel has.
void set_stop_children_source(ChildrenSource source) noexcept;

}  // namespace tarnwick::testing
