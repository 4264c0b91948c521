// The process-wide registry of terminal sessions and their output. A terminal
// host running in the same process fills it; this executable has none, so
// here it stays empty, but the readers see whatever a host adds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One session as the readers list it.
struct TerminalSessionInfo {
  std::string session_id;
  std::string launched_as;
  std::optional<std::string> cwd;
};

// Every registered session, in the registry's own (unspecified) order.
[[nodiscard]] std::vector<TerminalSessionInfo> terminal_sessions();

// The session's output decoded as UTF-8 (invalid bytes become U+FFFD), ANSI
// escape sequences removed, its last `lines` lines (at least 1) joined by
// "\n"; none when no session has exactly this id.
[[nodiscard]] std::optional<std::string> terminal_scrollback(std::string_view session_id, std::size_t lines);

// Removes CSI sequences (ESC '[' ... final byte 0x40-0x7E), OSC sequences
// (ESC ']' ... BEL or ESC '\') and two-character escapes (ESC + one char).
[[nodiscard]] std::string strip_ansi(std::string_view text);

// The terminal host's side: records a session when it opens (replacing any
// entry under the same id) and appends the bytes it prints.
void register_terminal_session(std::string session_id, std::string launched_as, std::optional<std::string> cwd);
void append_terminal_output(std::string_view session_id, std::string_view bytes);

}  // namespace tarnwick
