// The text of running out of memory that the store and the tools share:
// SQLite's own for SQLITE_NOMEM, which the store passes on, and the tool
// error a tool answers when the server ran out of memory while working on
// it or while shaping its answer. The JSON-RPC errors for the same have
// texts of their own, "Internal error: out of memory" (mcp_protocol.hpp) and
// "Parse error: out of memory" (server.cpp).
#pragma once

#include <string_view>

namespace tarnwick::memory {

inline constexpr std::string_view kOutOfMemory = "out of memory";

}  // namespace tarnwick::memory
