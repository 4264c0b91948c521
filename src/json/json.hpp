// The JSON reader and writer of the server. Values are nlohmann's
// ordered_json: members keep insertion order, and unsigned, signed and
// floating-point numbers stay apart. The reader is our own because its error
// texts and its nesting limit are part of the protocol.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarnwick::json {

using Json = nlohmann::ordered_json;

struct ParseOptions {
  // When true, objects keep every member exactly as read, a repeated key
  // included (ordered_json's object is a vector of pairs). Typed readers that
  // must reject a repeated known key use this. When false, a repeated key
  // keeps the last value in the first key's place.
  bool keep_duplicate_members = false;
};

// Parses exactly one JSON value; anything but white space (space, tab, line
// feed, carriage return) after it is an error. Arrays and objects nest at most
// 127 levels. Non-negative integers that fit 64 bits are unsigned, negative
// ones down to -2^63 signed ("-0" is the unsigned 0), everything else a
// double; a number beyond the double range fails. On failure the text is
// "{description} at line {line} column {column}", the column counting bytes
// of that line up to and including the byte where reading stopped.
// Throws nothing but std::bad_alloc, which callers must not read as a
// malformed text.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text, ParseOptions options = {});

// Compact text: no white space, members in insertion order, non-ASCII as
// UTF-8, only '"', '\\' and U+0000..U+001F escaped (lower-case hex); floats
// in shortest round-trip form, always with a point or an exponent; NaN and
// infinities as null. Invalid UTF-8 inside strings is written as U+FFFD.
// Throws nothing but std::bad_alloc.
[[nodiscard]] std::string dump(const Json& value);
void dump_to(std::string& out, const Json& value);

// The member under `key`, or nullptr when it is absent or `value` is not an
// object.
[[nodiscard]] const Json* member(const Json& value, std::string_view key);

// The value, or JSON null when there is none.
template <class T>
[[nodiscard]] Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A JSON integer within the range of T; none for any other value, a float
// written without a fraction (5.0) included.
template <std::integral T>
[[nodiscard]] std::optional<T> integer_as(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  }
  return std::nullopt;
}

}  // namespace tarnwick::json
