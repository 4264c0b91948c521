// Removing escape sequences from terminal output. What comes out holds no
// ESC, keeps the input's bytes in order and is left alone by a second pass;
// valid UTF-8 stays valid (whole characters are dropped, never parts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "pty/terminal_registry.hpp"
#include "text/unicode.hpp"

namespace {

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (const char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Terminal output reaches strip_ansi decoded; the raw bytes are tried too.
  const std::string decoded = tarnwick::text::decode_lossy(raw);
  for (const std::string_view text : {raw, std::string_view(decoded)}) {
    const std::string out = tarnwick::strip_ansi(text);
    FUZZ_CHECK(out.find('\x1b') == std::string::npos);
    FUZZ_CHECK(out.size() <= text.size());
    FUZZ_CHECK(is_subsequence(out, text));
    FUZZ_CHECK(tarnwick::strip_ansi(out) == out);
  }
  FUZZ_CHECK(tarnwick::text::is_valid_utf8(tarnwick::strip_ansi(decoded)));
  return 0;
}
