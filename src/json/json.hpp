// The JSON reader and writer of the server. Values are nlohmann's
// ordered_json: members keep insertion order, and unsigned, signed and
// floating-point numbers stay apart. The reader is our own because its error
// texts and its nesting limit are part of the protocol.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// This header specializes a member of the library's value type (below). A
// unit that destroys a value without having seen the specialization makes
// the program ill-formed, and the linker then keeps either member for the
// whole program: so the library comes through this header only.
#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "nlohmann/json.hpp was included before json/json.hpp; include json/json.hpp first, or only it"
#endif

#include "json/json_release.hpp"

// nlohmann/json's value destructor is noexcept, yet before it frees an array
// or an object it moves the children into a std::vector (so that a deeply
// nested value cannot overflow the stack): an allocation that fails there
// ends the process, and it fails most readily while unwinding from another
// failed allocation. Our values nest no deeper than the reader allows
// (kMaxNestingDepth), so the children are freed by plain recursion, which
// needs no memory; only a value nested deeper than any this program builds is
// still flattened the library's way. This replaces the library's own member
// for the one value type the program uses.
//
// The replacement names only what the releases it was checked against
// (3.11.2 and 3.11.3) share: the member's signature and the union's four
// pointers; children are reached through the public get_ref. Since 3.11.3 a
// value whose constructor failed to allocate is destroyed with its pointer
// still null, hence the checks. Any other release keeps the library's own
// destructor (json_release.hpp decides), and the build says so.
#ifdef TARNWICK_JSON_DESTROYS_WITHOUT_ALLOCATING

namespace tarnwick::json::detail {
// How many values are being destroyed inside each other on this thread.
inline thread_local int destroy_depth = 0;
// Far below any stack limit; far above the reader's nesting limit.
inline constexpr int kMaxRecursiveDestroyDepth = 512;
}  // namespace tarnwick::json::detail

template <>
inline void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  using tarnwick::json::detail::destroy_depth;
  if ((t == value_t::object && object == nullptr) || (t == value_t::array && array == nullptr) ||
      (t == value_t::string && string == nullptr) || (t == value_t::binary && binary == nullptr)) {
    return;
  }
  if ((t == value_t::array || t == value_t::object) &&
      destroy_depth >= tarnwick::json::detail::kMaxRecursiveDestroyDepth) {
    // The library's flattening, for values deeper than recursion should go.
    std::vector<basic_json> stack;
    if (t == value_t::array) {
      stack.reserve(array->size());
      std::move(array->begin(), array->end(), std::back_inserter(stack));
    } else {
      stack.reserve(object->size());
      for (auto&& it : *object) stack.push_back(std::move(it.second));
    }
    while (!stack.empty()) {
      basic_json current(std::move(stack.back()));
      stack.pop_back();
      if (current.is_array()) {
        auto& children = current.template get_ref<array_t&>();
        std::move(children.begin(), children.end(), std::back_inserter(stack));
        children.clear();
      } else if (current.is_object()) {
        auto& members = current.template get_ref<object_t&>();
        for (auto&& it : members) stack.push_back(std::move(it.second));
        members.clear();
      }
    }
  }
  switch (t) {
    case value_t::object: {
      ++destroy_depth;
      std::allocator<object_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, object);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, object, 1);
      --destroy_depth;
      break;
    }
    case value_t::array: {
      ++destroy_depth;
      std::allocator<array_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
      --destroy_depth;
      break;
    }
    case value_t::string: {
      std::allocator<string_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
      break;
    }
    case value_t::binary: {
      std::allocator<binary_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, binary);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, binary, 1);
      break;
    }
    default:
      break;
  }
}
#endif

namespace tarnwick::json {

using Json = nlohmann::ordered_json;

struct ParseOptions {
  // When true, objects keep every member exactly as read, a repeated key
  // included (ordered_json's object is a vector of pairs). Typed readers that
  // must reject a repeated known key use this. When false, a repeated key
  // keeps the last value in the first key's place.
  bool keep_duplicate_members = false;
};

// How deep arrays and objects may nest in a text the reader takes; the next
// opening bracket is refused.
inline constexpr int kMaxNestingDepth = 127;
#ifdef TARNWICK_JSON_DESTROYS_WITHOUT_ALLOCATING
static_assert(detail::kMaxRecursiveDestroyDepth > kMaxNestingDepth, "a parsed value must be freed by recursion");
#endif

// Parses exactly one JSON value; anything but white space (space, tab, line
// feed, carriage return) after it is an error. Arrays and objects nest at most
// kMaxNestingDepth levels. Non-negative integers that fit 64 bits are
// unsigned, negative ones down to -2^63 signed ("-0" is the unsigned 0),
// everything else a double; a number beyond the double range fails. On
// failure the text is "{description} at line {line} column {column}", the
// column counting bytes of that line up to and including the byte where
// reading stopped.
// Throws nothing but std::bad_alloc, which callers must not read as a
// malformed text.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text, ParseOptions options = {});

// What a request line holds for the request loop, read without building the
// values that it does not need. Of a repeated key the last value counts, as
// parse keeps it.
struct Envelope {
  bool is_object = false;  // the other members are set only for an object
  std::optional<Json> id;
  std::optional<std::string> method;  // set only when the member is a string
  // The text of "params", a well-formed value of its own, for parse to build
  // only when it is read.
  std::optional<std::string_view> params;
};

// Checks `text` exactly as parse does, with the same failure texts, and
// gives its envelope: the value of "id", the string of "method" and the
// text of "params" of an object; nothing for any other value. Throws
// nothing but std::bad_alloc.
[[nodiscard]] std::expected<Envelope, std::string> parse_envelope(std::string_view text);

// What parse_envelope finds of a request's id, told without building
// anything: for the answer to a line whose value could not be built for lack
// of memory.
struct EnvelopeSkim {
  bool is_object = false;  // `id` is set only for an object
  // The text of the value of "id", the last one when the key is repeated.
  std::optional<std::string_view> id;
};

// Checks `text` exactly as parse does, and gives what it holds of the id;
// nothing when parse would fail. Allocates nothing.
[[nodiscard]] std::optional<EnvelopeSkim> skim_envelope(std::string_view text) noexcept;

// Compact text: no white space, members in insertion order, non-ASCII as
// UTF-8, only '"', '\\' and U+0000..U+001F escaped (lower-case hex); floats
// in shortest round-trip form, always with a point or an exponent; NaN and
// infinities as null. Invalid UTF-8 inside strings is written as U+FFFD.
// Throws nothing but std::bad_alloc.
[[nodiscard]] std::string dump(const Json& value);
void dump_to(std::string& out, const Json& value);

// Gathers text in a fixed buffer and hands it on in pieces whenever the
// buffer is full and on flush(), so that a message can be written when no
// memory is left to build it in.
class ChunkWriter {
 public:
  using Flush = void (*)(void* context, std::string_view piece) noexcept;
  ChunkWriter(Flush flush, void* context) noexcept : flush_(flush), context_(context) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { flush(); }

  void push_back(char c) noexcept {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void append(const char* data, std::size_t size) noexcept;
  void append(const char* begin, const char* end) noexcept { append(begin, static_cast<std::size_t>(end - begin)); }
  void append(std::size_t count, char c) noexcept;
  ChunkWriter& operator+=(std::string_view s) noexcept {
    append(s.data(), s.size());
    return *this;
  }
  void flush() noexcept;

 private:
  Flush flush_;
  void* context_;
  char buffer_[512];
  std::size_t used_ = 0;
};

// The compact text of dump(), and a JSON string holding `s` as dump()
// writes one; neither allocates.
void dump_to(ChunkWriter& out, const Json& value) noexcept;
void write_string_to(ChunkWriter& out, std::string_view s) noexcept;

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
