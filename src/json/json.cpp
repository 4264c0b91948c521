// The protocol's JSON reader and writer. The reader's error descriptions and
// positions, its nesting limit and its three number kinds are what clients
// see, so they are kept exactly; the writer gives the one compact form used
// on the wire and in the store's JSON columns.
#include "json/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "text/unicode.hpp"

namespace tarnwick::json {

namespace {

// Below this many members a repeated key is looked for pairwise.
constexpr std::size_t kSmallObject = 16;

using Members = Json::object_t::Container;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether any of the eight bytes in `v` needs a look inside a string: a
// quote, a backslash, a control character or a byte of UTF-8 past ASCII.
// Each test is exact: a byte below n is found by (v - n) & ~v & 0x80.
constexpr bool needs_a_look(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return ((v & kHigh) | below(v, 0x20) | below(v ^ (kOnes * '"'), 1) | below(v ^ (kOnes * '\\'), 1)) != 0;
}
static_assert(!needs_a_look(0x6162636465666768) && needs_a_look(0x6162632265666768) &&
              needs_a_look(0x616263645c666768) && needs_a_look(0x1f62636465666768) &&
              needs_a_look(0x61626364656667c3) && !needs_a_look(0x2020202020202020));

// Replaces a repeated key's first value by its last and drops the repeats.
void merge_repeated_keys(Json::object_t& object) {
  const std::size_t n = object.size();
  if (n < 2) return;
  bool repeated = false;
  if (n <= kSmallObject) {
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if ((object.begin() + i)->first == (object.begin() + j)->first) {
          repeated = true;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& member : object) {
      if (!seen.insert(member.first).second) {
        repeated = true;
        break;
      }
    }
  }
  if (!repeated) return;

  // Keys are const inside the object, so the merged object is built anew;
  // the views into the old keys stay valid until it is replaced.
  Json::object_t merged;
  merged.reserve(n);
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(n);
  for (auto& [key, value] : object) {
    const auto [it, inserted] = place.try_emplace(key, merged.size());
    if (inserted) {
      merged.Members::emplace_back(key, std::move(value));
    } else {
      (merged.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
    }
  }
  object = std::move(merged);
}

// Whether a key, its text between the quotes already checked by the reader,
// decodes to "id": "\u0069d" and "i\u0064" do. Decoded without building the
// key. The two-character escapes stand for no letter, nor does half of a
// surrogate pair.
bool names_id(std::string_view key) noexcept {
  constexpr std::string_view kId = "id";
  std::size_t matched = 0;
  for (std::size_t i = 0; i < key.size(); ++matched) {
    unsigned c = static_cast<unsigned char>(key[i++]);
    if (c == '\\') {
      if (key[i++] != 'u') return false;
      c = 0;
      for (const char digit : key.substr(i, 4)) c = c * 16 + static_cast<unsigned>(text::hex_digit_value(digit));
      i += 4;
    }
    if (matched == kId.size() || c != static_cast<unsigned char>(kId[matched])) return false;
  }
  return matched == kId.size();
}

// Where the members of a request's top-level object go: an envelope takes
// what the loop reads, a skim only where the id's text lies. With neither,
// members are checked and nothing is kept.
struct Keep {
  Envelope* envelope = nullptr;
  EnvelopeSkim* skim = nullptr;
};

class Reader {
 public:
  Reader(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

  std::expected<Json, std::string> run() {
    Json value;
    if (!parse_value(&value, 0)) return std::unexpected(message());
    if (!at_end_of_text()) return std::unexpected(message());
    return value;
  }

  // Checks the whole text as run() does, with the same failures, but builds
  // only what an envelope holds.
  std::expected<Envelope, std::string> run_envelope() {
    Envelope envelope;
    if (!check_envelope(envelope.is_object, {.envelope = &envelope})) return std::unexpected(message());
    return envelope;
  }

  // The same check, building nothing: neither the id nor a message.
  std::optional<EnvelopeSkim> run_skim() noexcept {
    EnvelopeSkim skim;
    if (!check_envelope(skim.is_object, {.skim = &skim})) return std::nullopt;
    return skim;
  }

 private:
  // Failure positions: `fail` reports what has been consumed so far,
  // `peek_fail` also counts the byte looked at (none at the end).
  bool fail(const char* description) {
    description_ = description;
    error_at_ = pos_;
    return false;
  }
  bool peek_fail(const char* description) {
    description_ = description;
    error_at_ = pos_ < s_.size() ? pos_ + 1 : s_.size();
    return false;
  }

  std::string message() const {
    const std::string_view before = s_.substr(0, error_at_);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i) line += s_[i] == '\n';
    std::string out = description_;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(error_at_ - line_start);
    return out;
  }

  // The whole text, with its members kept in `keep` when it is an object.
  bool check_envelope(bool& is_object, Keep keep) {
    skip_white_space();
    if (!at_end() && s_[pos_] == '{') {
      ++pos_;
      is_object = true;
      if (!parse_object(nullptr, 1, keep)) return false;
    } else if (!parse_value(nullptr, 0)) {
      return false;
    }
    return at_end_of_text();
  }

  bool at_end() const { return pos_ >= s_.size(); }

  // After the value: only white space may follow.
  bool at_end_of_text() {
    skip_white_space();
    return pos_ >= s_.size() || peek_fail("trailing characters");
  }

  void skip_white_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  // A value into `out`, or only checked when `out` is null: every reader
  // below builds nothing without a place to put it, and fails alike.
  bool parse_value(Json* out, int depth) {
    skip_white_space();
    if (at_end()) return peek_fail("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        ++pos_;
        if (out != nullptr) *out = nullptr;
        return parse_ident("ull");
      case 't':
        ++pos_;
        if (out != nullptr) *out = true;
        return parse_ident("rue");
      case 'f':
        ++pos_;
        if (out != nullptr) *out = false;
        return parse_ident("alse");
      case '-':
        ++pos_;
        return parse_number(out, false);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(out, true);
      case '"':
        ++pos_;
        if (out == nullptr) return parse_string(nullptr);
        *out = Json::string_t();
        return parse_string(&out->get_ref<Json::string_t&>());
      case '[':
        if (depth == kMaxNestingDepth) return peek_fail("recursion limit exceeded");
        ++pos_;
        return parse_array(out, depth + 1);
      case '{':
        if (depth == kMaxNestingDepth) return peek_fail("recursion limit exceeded");
        ++pos_;
        return parse_object(out, depth + 1);
      default:
        return peek_fail("expected value");
    }
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail("EOF while parsing a value");
      if (s_[pos_++] != expected) return fail("expected ident");
    }
    return true;
  }

  bool parse_array(Json* out, int depth) {
    Json::array_t* elements = nullptr;
    if (out != nullptr) {
      *out = Json::array();
      elements = &out->get_ref<Json::array_t&>();
    }
    skip_white_space();
    if (at_end()) return peek_fail("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json* element = nullptr;
      if (elements != nullptr) element = &elements->emplace_back();
      if (!parse_value(element, depth)) return false;
      skip_white_space();
      if (at_end()) return peek_fail("EOF while parsing a list");
      const char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return peek_fail("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      if (at_end()) return peek_fail("EOF while parsing a value");
      if (s_[pos_] == ']') return peek_fail("trailing comma");
    }
  }

  // With `keep`, the members an envelope holds go there, each repeated
  // key's last value as parse keeps it, and nothing else is built.
  bool parse_object(Json* out, int depth, Keep keep = {}) {
    assert(out == nullptr || (keep.envelope == nullptr && keep.skim == nullptr));
    Envelope* const envelope = keep.envelope;
    Json::object_t* object = nullptr;
    if (out != nullptr) {
      *out = Json::object();
      object = &out->get_ref<Json::object_t&>();
    }
    skip_white_space();
    if (at_end()) return peek_fail("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    if (s_[pos_] != '"') return peek_fail("key must be a string");
    for (;;) {
      ++pos_;  // the key's opening quote
      const std::size_t key_start = pos_;
      std::string key;
      if (!parse_string(object != nullptr ? &key : nullptr)) return false;
      std::string_view key_text;
      bool is_id = false;
      if (keep.skim != nullptr) {
        is_id = names_id(s_.substr(key_start, pos_ - 1 - key_start));
      } else if (envelope != nullptr) {
        // A key without escapes is its own text; only one with them is decoded.
        key_text = s_.substr(key_start, pos_ - 1 - key_start);
        if (escaped_) {
          pos_ = key_start;
          [[maybe_unused]] const bool decoded = parse_string(&key);
          assert(decoded && "the key was read once already");
          key_text = key;
        }
      }
      skip_white_space();
      if (at_end()) return peek_fail("EOF while parsing an object");
      if (s_[pos_] != ':') return peek_fail("expected `:`");
      ++pos_;
      if (object != nullptr) {
        object->Members::emplace_back(std::move(key), nullptr);
        if (!parse_value(&object->back().second, depth)) return false;
      } else if (keep.skim != nullptr) {
        skip_white_space();
        const std::size_t start = pos_;
        if (!parse_value(nullptr, depth)) return false;
        if (is_id) keep.skim->id = s_.substr(start, pos_ - start);
      } else if (!parse_member(envelope, key_text, depth)) {
        return false;
      }
      skip_white_space();
      if (at_end()) return peek_fail("EOF while parsing an object");
      const char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return peek_fail("expected `,` or `}`");
      ++pos_;
      skip_white_space();
      if (at_end()) return peek_fail("EOF while parsing a value");
      if (s_[pos_] == '}') return peek_fail("trailing comma");
      if (s_[pos_] != '"') return peek_fail("key must be a string");
    }
    if (object != nullptr && !options_.keep_duplicate_members) merge_repeated_keys(*object);
    return true;
  }

  // A member's value, checked, and kept when `envelope` holds it.
  bool parse_member(Envelope* envelope, std::string_view key, int depth) {
    if (envelope == nullptr) return parse_value(nullptr, depth);
    if (key == "id") {
      envelope->id.emplace();
      return parse_value(&*envelope->id, depth);
    }
    if (key == "method") {
      skip_white_space();
      if (at_end() || s_[pos_] != '"') {
        envelope->method.reset();
        return parse_value(nullptr, depth);
      }
      ++pos_;
      envelope->method.emplace();
      return parse_string(&*envelope->method);
    }
    if (key == "params") {
      skip_white_space();
      const std::size_t start = pos_;
      if (!parse_value(nullptr, depth)) return false;
      envelope->params = s_.substr(start, pos_ - start);
      return true;
    }
    return parse_value(nullptr, depth);
  }

  // Called after the opening quote; leaves pos_ after the closing one, and
  // escaped_ telling whether the string held an escape.
  bool parse_string(std::string* out) {
    escaped_ = false;
    for (;;) {
      const std::size_t run_start = pos_;
      bool non_ascii = false;
      for (bool ended = false; !ended && pos_ < s_.size();) {
        // Plain ASCII eight bytes at a time, then the next eight one by one.
        for (std::uint64_t v; s_.size() - pos_ >= 8; pos_ += 8) {
          std::memcpy(&v, s_.data() + pos_, 8);
          if (needs_a_look(v)) break;
        }
        for (const std::size_t stop = std::min(s_.size(), pos_ + 8); pos_ < stop; ++pos_) {
          const auto c = static_cast<unsigned char>(s_[pos_]);
          if (c == '"' || c == '\\' || c < 0x20) {
            ended = true;
            break;
          }
          non_ascii |= c >= 0x80;
        }
      }
      if (pos_ > run_start) {
        const std::string_view run = s_.substr(run_start, pos_ - run_start);
        if (non_ascii && !text::is_valid_utf8(run)) return fail_invalid_utf8(run_start, run);
        if (out != nullptr) out->append(run);
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      escaped_ = true;
      if (!parse_escape(out)) return false;
    }
  }

  // Reports the first byte of `run` that does not start a valid sequence.
  bool fail_invalid_utf8(std::size_t run_start, std::string_view run) {
    std::size_t i = 0;
    while (i < run.size()) {
      const auto b = static_cast<unsigned char>(run[i]);
      const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (b >= 0x80 && (i + len > run.size() || !text::is_valid_utf8(run.substr(i, len)))) break;
      i += len;
    }
    pos_ = run_start + i + 1;
    return fail("invalid unicode code point");
  }

  bool parse_escape(std::string* out) {
    if (at_end()) return fail("EOF while parsing a string");
    char c;
    switch (s_[pos_++]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': return parse_unicode_escape(out);
      default: return fail("invalid escape");
    }
    if (out != nullptr) out->push_back(c);
    return true;
  }

  bool parse_hex4(char32_t& value) {
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = text::hex_digit_value(s_[pos_++]);
      if (digit < 0) return fail("invalid escape");
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  // Called after "\u". Surrogates must come as a leading-trailing pair.
  bool parse_unicode_escape(std::string* out) {
    char32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      if (out != nullptr) text::append_utf8(*out, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail("EOF while parsing a string");
      if (s_[pos_++] != expected) return fail("unexpected end of hex escape");
    }
    char32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (out != nullptr) text::append_utf8(*out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // Called at the first digit, after a '-' for a negative number.
  bool parse_number(Json* out, bool positive) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (at_end()) return fail("EOF while parsing a value");
    const std::size_t int_start = pos_;
    const char lead = s_[pos_++];
    if (lead == '0') {
      if (!at_end() && is_digit(s_[pos_])) return peek_fail("invalid number");
    } else if (is_digit(lead)) {
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    } else {
      return fail("invalid number");
    }
    const std::string_view int_digits = s_.substr(int_start, pos_ - int_start);
    bool all_zero = lead == '0';

    bool is_float = false;
    std::size_t leading_fraction_zeros = 0;
    if (!at_end() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return peek_fail("EOF while parsing a value");
      if (!is_digit(s_[pos_])) return peek_fail("invalid number");
      bool counting_zeros = true;
      while (!at_end() && is_digit(s_[pos_])) {
        if (s_[pos_] != '0') {
          all_zero = false;
          counting_zeros = false;
        } else if (counting_zeros) {
          ++leading_fraction_zeros;
        }
        ++pos_;
      }
    }
    std::int64_t exponent = 0;
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool negative_exponent = false;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) negative_exponent = s_[pos_++] == '-';
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(s_[pos_++])) return fail("invalid number");
      exponent = s_[pos_ - 1] - '0';
      while (!at_end() && is_digit(s_[pos_])) {
        exponent = exponent * 10 + (s_[pos_++] - '0');
        if (exponent > INT_MAX) {
          // An exponent beyond 32 bits is infinite unless the value is zero
          // or the exponent negative; then the rest of it changes nothing.
          if (!all_zero && !negative_exponent) return fail("number out of range");
          while (!at_end() && is_digit(s_[pos_])) ++pos_;
          exponent = INT_MAX;
          break;
        }
      }
      if (negative_exponent) exponent = -exponent;
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
      (void)end;
      if (ec == std::errc()) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // "-0" has neither fraction nor exponent: it is the integer 0.
        if (positive || magnitude == 0) {
          if (out != nullptr) *out = magnitude;
          return true;
        }
        if (magnitude <= kMinMagnitude) {
          if (out != nullptr) *out = static_cast<std::int64_t>(~(magnitude - 1));  // two's complement of the magnitude
          return true;
        }
      }
      // Integers beyond 64 bits become floating point.
    }

    const std::string_view number = s_.substr(start, pos_ - start);
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      // Out of range is either too large (an error) or too small (zero).
      // The decimal magnitude tells which: its sign is all that matters.
      const std::int64_t magnitude = (lead != '0' ? static_cast<std::int64_t>(int_digits.size())
                                                  : -static_cast<std::int64_t>(leading_fraction_zeros)) +
                                     exponent;
      if (magnitude > 0) return fail("number out of range");
      value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || std::isinf(value)) {
      return fail("number out of range");
    }
    if (out != nullptr) *out = value;
    return true;
  }

  std::string_view s_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  const char* description_ = "";
  std::size_t error_at_ = 0;
  bool escaped_ = false;
};

// The body of a JSON string for valid UTF-8 `s`, without the quotes.
template <class Out>
void write_escaped(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Bytes that are not UTF-8 are written as U+FFFD, one for each maximal
// invalid run, as text::decode_lossy replaces them; nothing is allocated.
template <class Out>
void write_string(Out& out, std::string_view s) {
  out.push_back('"');
  // Most strings are printable ASCII throughout: that part goes out as it
  // is, in one piece, and ends between characters.
  std::size_t plain = 0;
  for (; plain < s.size(); ++plain) {
    const auto c = static_cast<unsigned char>(s[plain]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  out.append(s.data(), plain);
  s.remove_prefix(plain);
  if (s.empty()) {
    out.push_back('"');
    return;
  }
  while (const auto fault = text::first_utf8_fault(s)) {
    write_escaped(out, s.substr(0, fault->index));
    out += "\xEF\xBF\xBD";
    s.remove_prefix(fault->index + fault->valid_bytes);
  }
  write_escaped(out, s);
  out.push_back('"');
}

template <class Out, typename Integer>
void write_integer(Out& out, Integer value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Shortest round-trip digits, placed as plain decimals for moderate
// exponents and in scientific form otherwise; a float always shows that it
// is one ("5.0", "1e16").
template <class Out>
void write_double(Out& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));  // [-]d[.ddd]e±xx
  const std::size_t e_at = sci.find('e');
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[24];
  int n = 0;
  for (; i < e_at; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp10 = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
  const int k = exp10 + 1;  // value = 0.d1..dn × 10^k

  if (k > 0 && k <= 16) {
    if (n <= k) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(k));
      out.push_back('.');
      out.append(digits + k, static_cast<std::size_t>(n - k));
    }
  } else if (k > -5 && k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    write_integer(out, k - 1);
  }
}

template <class Out>
void write_value(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      write_double(out, value.get<Json::number_float_t>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, ParseOptions options) {
  return Reader(text, options).run();
}

std::expected<Envelope, std::string> parse_envelope(std::string_view text) { return Reader(text, {}).run_envelope(); }

std::optional<EnvelopeSkim> skim_envelope(std::string_view text) noexcept { return Reader(text, {}).run_skim(); }

void dump_to(std::string& out, const Json& value) { write_value(out, value); }

void dump_to(ChunkWriter& out, const Json& value) noexcept { write_value(out, value); }

void write_string_to(ChunkWriter& out, std::string_view s) noexcept { write_string(out, s); }

void ChunkWriter::append(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    if (used_ == sizeof buffer_) flush();
    const std::size_t n = std::min(size, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
}

void ChunkWriter::append(std::size_t count, char c) noexcept {
  for (; count > 0; --count) push_back(c);
}

void ChunkWriter::flush() noexcept {
  if (used_ > 0) flush_(context_, std::string_view(buffer_, used_));
  used_ = 0;
}

std::string dump(const Json& value) {
  std::string out;
  out.reserve(128);
  dump_to(out, value);
  return out;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace tarnwick::json
