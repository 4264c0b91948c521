// Unicode text helpers shared by every subsystem. All texts are UTF-8 in
// std::string; lengths count Unicode scalar values, never bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Where bytes first stop being UTF-8 under the rules of is_valid_utf8.
struct Utf8Fault {
  std::size_t index;        // byte offset of the sequence that fails
  std::size_t valid_bytes;  // how many of its bytes form a valid prefix (at least 1)
  bool incomplete;          // the text ends inside the sequence
};
[[nodiscard]] std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// Removes characters with the Unicode White_Space property at both ends.
// REQUIRES: valid UTF-8.
[[nodiscard]] std::string_view trim(std::string_view s);

// True when nothing but White_Space remains (the empty text included).
[[nodiscard]] bool is_blank(std::string_view s);

// True when the code point has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Number of scalar values. REQUIRES: valid UTF-8.
[[nodiscard]] std::size_t char_count(std::string_view s);

// Byte offset of the start of the character with index `chars` (the size of
// `s` when it has no more characters). REQUIRES: valid UTF-8.
[[nodiscard]] std::size_t byte_offset_of_char(std::string_view s, std::size_t chars);

// Full lower-case mapping without language tailoring (root locale), so "İ"
// gives "i" + U+0307 and a final sigma gives "ς". Throws std::bad_alloc when
// the mapping cannot be made for lack of memory, never a shortened text.
// REQUIRES: valid UTF-8.
[[nodiscard]] std::string to_lower(std::string_view s);

// to_lower for many texts in a row: the buffers of one call serve the next,
// so that lower-casing allocates only while the longest text grows.
class LowerCaser {
 public:
  // The lower-cased text, valid until the next call. Throws std::bad_alloc
  // as to_lower does. REQUIRES: valid UTF-8.
  [[nodiscard]] std::string_view operator()(std::string_view s);

 private:
  std::string out_;
  std::u16string wide_;
  std::u16string lowered_;
};

// Appends the lower-case form of `s` to `out` when `s` is pure ASCII, the
// form to_lower gives it; returns false when `s` holds any other byte, and
// what was appended is then unspecified.
bool append_lower_ascii(std::string& out, std::string_view s);

// Decodes bytes as UTF-8, each maximal invalid subsequence replaced by one
// U+FFFD; nothing is dropped.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Decodes the code point at `pos` and advances `pos` past it.
// REQUIRES: valid UTF-8 and pos < s.size().
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& pos);

// The lines of a text: each ends at "\n", a "\r" just before it dropped;
// a last line without "\n" counts, and nothing follows a final "\n".
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view s);

// The value of an ASCII hexadecimal digit of either case, -1 for any other
// character.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace tarnwick::text
