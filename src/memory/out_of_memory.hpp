// The one text for running out of memory: SQLite's own for SQLITE_NOMEM,
// which the store passes on, and what a tool answers when the server ran out
// of memory while working on it or while shaping its answer.
#pragma once

#include <string_view>

namespace tarnwick::memory {

inline constexpr std::string_view kOutOfMemory = "out of memory";

}  // namespace tarnwick::memory
