#include "pty/terminal_registry.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "text/unicode.hpp"

namespace tarnwick {

namespace {

struct ScrollbackBuffer {
  std::string raw_output;  // as the terminal produced it: escapes, CRs, any bytes
  std::string launched_as;
  std::optional<std::string> cwd;
};

// std::string's appends give the strong guarantee, so a writer that fails
// leaves no half-written entry behind: the registry never turns unusable.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, ScrollbackBuffer> sessions;
};

// One per process, never destroyed, so a host thread may still write to it
// while the process exits.
Registry& SCROLLBACK() {
  static Registry* registry = new Registry;
  return *registry;
}

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != kEsc) {
      out += text[i++];
      continue;
    }
    if (i + 1 == n) break;
    const char kind = text[i + 1];
    i += 2;
    if (kind == '[') {
      // Parameters and intermediates up to the final byte 0x40..0x7E; bytes
      // of multi-byte characters are all >= 0x80, so a byte scan is exact.
      while (i < n && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      i = i < n ? i + 1 : n;
    } else if (kind == ']') {
      while (i < n) {
        if (text[i] == kBel) {
          ++i;
          break;
        }
        if (text[i] == kEsc && i + 1 < n && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      // ESC and one whole character after it.
      i += utf8_length(static_cast<unsigned char>(kind)) - 1;
      if (i > n) i = n;
    }
  }
  return out;
}

std::vector<TerminalSessionInfo> terminal_sessions() {
  Registry& registry = SCROLLBACK();
  std::lock_guard lock(registry.mutex);
  std::vector<TerminalSessionInfo> out;
  out.reserve(registry.sessions.size());
  for (const auto& [id, buffer] : registry.sessions) out.push_back({id, buffer.launched_as, buffer.cwd});
  return out;
}

std::optional<std::string> terminal_scrollback(std::string_view session_id, std::size_t lines) {
  Registry& registry = SCROLLBACK();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sessions.find(std::string(session_id));
  if (it == registry.sessions.end()) return std::nullopt;
  const std::string text = strip_ansi(text::decode_lossy(it->second.raw_output));

  const std::vector<std::string_view> all = text::split_lines(text);
  const std::size_t wanted = lines == 0 ? 1 : lines;
  const std::size_t first = all.size() > wanted ? all.size() - wanted : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out += all[i];
  }
  return out;
}

void register_terminal_session(std::string session_id, std::string launched_as, std::optional<std::string> cwd) {
  Registry& registry = SCROLLBACK();
  std::lock_guard lock(registry.mutex);
  registry.sessions.insert_or_assign(std::move(session_id),
                                     ScrollbackBuffer{{}, std::move(launched_as), std::move(cwd)});
}

void append_terminal_output(std::string_view session_id, std::string_view bytes) {
  Registry& registry = SCROLLBACK();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sessions.find(std::string(session_id));
  if (it != registry.sessions.end()) it->second.raw_output.append(bytes);
}

}  // namespace tarnwick
