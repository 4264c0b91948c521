#include "text/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/ustring.h>

namespace tarnwick::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[pos], or 0 when the bytes
// there do not start one. On failure `bad` is the length of the maximal
// prefix of a valid sequence (at least 1), as the Unicode "maximal subpart"
// rule for U+FFFD substitution asks, and `truncated` tells whether the text
// ends inside that sequence.
std::size_t valid_sequence_at(std::string_view s, std::size_t pos, std::size_t& bad, bool& truncated) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  bad = 1;
  truncated = false;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      truncated = true;
      return 0;
    }
    const unsigned char b = byte(pos + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    bad = k + 1;
  }
  return need + 1;
}

std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const auto word_at = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
  };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case: skip them sixteen bytes at a time,
    // then eight.
    while (pos + 16 <= bytes.size() && ((word_at(pos) | word_at(pos + 8)) & kHighBits) == 0) pos += 16;
    if (pos + 8 <= bytes.size()) {
      if ((word_at(pos) & kHighBits) == 0) {
        pos += 8;
        continue;
      }
    } else if (bytes.size() >= 8 && (word_at(bytes.size() - 8) & kHighBits) == 0) {
      // The last eight bytes, some of them seen already, are ASCII.
      return std::nullopt;
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    bool truncated = false;
    const std::size_t n = valid_sequence_at(bytes, pos, bad, truncated);
    if (n == 0) return Utf8Fault{.index = pos, .valid_bytes = bad, .incomplete = truncated};
    pos += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

bool is_white_space(char32_t c) {
  // ASCII White_Space is tab to carriage return and the space; every request
  // line is trimmed, so it skips the call into ICU.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = prev_char_start(s, end);
    std::size_t p = start;
    if (!is_white_space(next_code_point(s, p))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t chars) {
  std::size_t pos = 0;
  for (; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
      if (chars == 0) return pos;
      --chars;
    }
  }
  return s.size();
}

namespace {

// The bytes of a word that are ASCII capitals, each as its 0x80 bit.
// REQUIRES: no byte of `word` above 0x7F, so that no sum carries into the
// next byte.
std::uint64_t ascii_capitals(std::uint64_t word) {
  constexpr std::uint64_t kEach = 0x0101010101010101ULL;
  const std::uint64_t at_least_a = word + kEach * (0x80 - 'A');
  const std::uint64_t above_z = word + kEach * (0x80 - 'Z' - 1);
  return at_least_a & ~above_z & (kEach * 0x80);
}

// Full lower-casing into `out`, through `wide` and `lowered` for text that
// is not pure ASCII.
void lower_into(std::string_view s, std::string& out, std::u16string& wide, std::u16string& lowered) {
  out.clear();
  // Pure ASCII, the common case, has only A-Z to map; skipping the round
  // trip through UTF-16 makes a search over many recipes several times faster.
  if (append_lower_ascii(out, s)) return;
  out.clear();
  // ICU's C interface over our own buffers, in the root locale: ICU then
  // allocates nothing (a UnicodeString that cannot allocate turns bogus and
  // reads as "", and the Locale objects keep a one-time set-up that, failed
  // once for lack of memory, fails for good), so running out of memory is
  // reported by the buffers alone, as std::bad_alloc.
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 2)) throw std::bad_alloc();
  // Each byte of UTF-8 gives at most one UTF-16 code unit.
  wide.resize(s.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, s.data(), static_cast<int32_t>(s.size()),
                &status);
  if (U_FAILURE(status)) throw std::bad_alloc();
  // Full lower-casing can lengthen a text (U+0130 gives two code units).
  lowered.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(length) / 2 + 1);
  int32_t got = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(got));
    status = U_ZERO_ERROR;
    got = u_strToLower(lowered.data(), got, wide.data(), length, "", &status);
  }
  if (U_FAILURE(status)) throw std::bad_alloc();
  // The lower-case form is seldom much longer than the text; when it is,
  // the first conversion gives the length needed.
  out.resize(s.size() + 16);
  int32_t bytes = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lowered.data(), got, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(bytes));
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes, &bytes, lowered.data(), got, &status);
  }
  if (U_FAILURE(status)) throw std::bad_alloc();
  out.resize(static_cast<std::size_t>(bytes));
}

}  // namespace

bool append_lower_ascii(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.resize(start + s.size());
  char* to = out.data() + start;
  std::size_t i = 0;
  // Eight bytes at a time: a capital differs from its small letter in the
  // 0x20 bit alone.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) return false;
    word |= ascii_capitals(word) >> 2;
    std::memcpy(to + i, &word, sizeof word);
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    to[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out;
  std::u16string wide;
  std::u16string lowered;
  lower_into(s, out, wide, lowered);
  return out;
}

std::string_view LowerCaser::operator()(std::string_view s) {
  lower_into(s, out_, wide_, lowered_);
  return out_;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    bool truncated = false;
    const std::size_t n = valid_sequence_at(bytes, pos, bad, truncated);
    if (n > 0) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += bad;
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(pos));
      break;
    }
    std::string_view line = s.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

}  // namespace tarnwick::text
