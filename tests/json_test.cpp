/*
 * Tests the JSON reader and writer through their public calls: parse and parse_envelope for error
 * texts with line and column, the 127-level nesting limit, number kinds, string decoding and
 * duplicate keys; dump, dump_to and ChunkWriter for escaping, UTF-8 repair and shortest doubles;
 * integer_as and or_null for typed access. Allocation is measured by reading the thread_local
 * operator_new_calls counter before and after a call, so only this thread's allocations count.
 * Processor time is read per thread for the linear-time test. The last tests build deeply nested
 * values and check that freeing them allocates nothing and finishes.
 */
#include "json/json.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "build_kind.hpp"

namespace tarnwick::memory {
// Counted by the test binary's operator new (memory/operator_new.cpp).
extern constinit thread_local std::size_t operator_new_calls;
}  // namespace tarnwick::memory

namespace tarnwick::json {
namespace {

// Returns "parsed: " and the dump on success, so a case that should fail but parses shows what it
// built in the failed comparison.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  const auto result = parse(text, options);
  if (result) return "parsed: " + dump(*result);
  return result.error();
}

// The envelope has no dump, so success is reported only as "parsed".
std::string envelope_error(std::string_view text) {
  const auto result = parse_envelope(text);
  return result ? "parsed" : result.error();
}

// Collapses success the same way as envelope_error, so the two can be compared directly on any
// text.
std::string plain_parse_error(std::string_view text) {
  const auto result = parse(text);
  return result ? "parsed" : result.error();
}

TEST(JsonReader, ErrorDescriptionsAndPositions) {
  struct Case {
    std::string text;
    std::string message;
  } const cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},  // form feed is not white space
      {"1 x", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"1\v", "trailing characters at line 1 column 2"},
      // literals
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      // arrays
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      // objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\"", "expected `,` or `}` at line 1 column 8"},
      // numbers
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"1e99999999999", "number out of range at line 1 column 12"},  // the exponent leaves 32 bits
      // strings
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\xA9\xED\xA0\x80\"", "invalid unicode code point at line 1 column 4"},  // encoded surrogate
      {"{\"\xC0\xAF\":1}", "invalid unicode code point at line 1 column 3"},           // overlong key
      // lines: a settings file spans many
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[1,\n2\n", "EOF while parsing a list at line 3 column 0"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  // Each text is checked by the full parser, by the envelope reader at top level, and wrapped
  // inside envelope members, where the prefix shifts every column; the wrapped cases are therefore
  // compared with the full parser's result rather than with the listed message.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << testing::PrintToString(c.text);
    EXPECT_EQ(envelope_error(c.text), c.message) << testing::PrintToString(c.text);
    // Inside an envelope's members, where it checks without building.
    for (const std::string& around : {R"({"id":1,"params":)" + c.text + "}", R"({"x":[)" + c.text + "]}",
                                      R"({"method":)" + c.text + "}", R"({"id":)" + c.text + "}"}) {
      EXPECT_EQ(envelope_error(around), plain_parse_error(around)) << testing::PrintToString(around);
    }
  }
}

// The 128th opening bracket is the one refused, so the column equals its byte offset, 128.
TEST(JsonReader, NestingStopsAt127Levels) {
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')));
  // Each "{\"a\":" is 5 bytes, so 127 of them take 635 bytes and the extra opening brace stands at
  // column 636.
  EXPECT_EQ(parse_error(objects + "{}" + std::string(127, '}')), "recursion limit exceeded at line 1 column 636");

  // A hostile line must fail at the limit, not exhaust the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // The second brace is read where a key is expected, so the key check fails at column 3 long
  // before depth could matter.
  EXPECT_EQ(parse_error(" " + std::string(1'000'000, '{') ), "key must be a string at line 1 column 3");

  // The enclosing object counts as one level, so params holds at most 126 arrays; with 127, the
  // 10-byte prefix plus 127 brackets puts the refused bracket at column 137.
  EXPECT_EQ(envelope_error(R"({"params":)" + std::string(126, '[') + std::string(126, ']') + "}"), "parsed");
  EXPECT_EQ(envelope_error(R"({"params":)" + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 137");
  // At top level the envelope reader stops at the same place as parse.
  EXPECT_EQ(envelope_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, EnvelopeHoldsTheLastIdMethodAndParams) {
  struct Case {
    std::string_view text;
    bool is_object;
    std::string_view id, method, params;  // "-" for none; the id as dump writes it
  } const cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true, "7", "ping", "-"},
      {R"({"id":1,"id":"x","method":"a","method":2})", true, "\"x\"", "-", "-"},
      {R"({"method":2,"method":"b"})", true, "-", "b", "-"},
      {R"({"\u0069d":null,"m\u0065thod":"tools\/call","params":{"name":"a"}})", true, "null", "tools/call",
       R"({"name":"a"})"},
      {R"( { "params" : [1, 2] , "params" : 3 , "id" : 1.50 } )", true, "1.5", "-", "3"},
      {R"({"result":{"id":1,"method":"x"}})", true, "-", "-", "-"},
      {R"([{"id":1}])", false, "-", "-", "-"},
      {R"("id")", false, "-", "-", "-"},
  };
  for (const Case& c : cases) {
    const auto envelope = parse_envelope(c.text);
    ASSERT_TRUE(envelope) << c.text;
    EXPECT_EQ(envelope->is_object, c.is_object) << c.text;
    // The id is compared through dump, so 1.50 is expected as 1.5.
    EXPECT_EQ(envelope->id ? dump(*envelope->id) : "-", c.id) << c.text;
    EXPECT_EQ(envelope->method.value_or("-"), c.method) << c.text;
    EXPECT_EQ(envelope->params.value_or("-"), c.params) << c.text;
  }
}

// The request loop reads every request's envelope: what it skips costs no
// allocation, however large.
TEST(JsonReader, EnvelopeBuildsNothingItSkips) {
  // The skipped members hold a long string, escapes, an exponent and an escaped newline, so every
  // kind of token the skipping path passes over is present.
  const std::string text = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":[")" + std::string(1000, 'x') +
                           R"(",{"\u00e9":1.5e3}]},"more":"x\ny"})";
  const std::size_t before = memory::operator_new_calls;
  const auto envelope = parse_envelope(text);
  // Read straight after the call, before the assertions, so gtest's own allocations are not
  // counted.
  EXPECT_EQ(memory::operator_new_calls - before, 0u);
  ASSERT_TRUE(envelope);
  // Parsing the params text again recovers the nested member, 1.5e3 becoming 1500.
  EXPECT_EQ(parse(*envelope->params)->at("a").at(1).at("\u00e9"), 1500.0);
}

// Integers without fraction or exponent are unsigned when non-negative and within 64 bits, signed
// when negative and within int64, and float otherwise; "-0" is the unsigned 0, while "-0.0" and
// "-0e0" keep the sign as floats.
TEST(JsonReader, NumberKindsAtTheIntegerBoundaries) {
  using T = Json::value_t;
  struct Case {
    std::string text;
    T type;
    std::string dumped;
  } const cases[] = {
      {"0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
      {"-1", T::number_integer, "-1"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
      {"-18446744073709551616", T::number_float, "-1.8446744073709552e19"},
      {"-0", T::number_unsigned, "0"},
      {"-0.0", T::number_float, "-0.0"},
      {"-0e0", T::number_float, "-0.0"},
      {"1.50", T::number_float, "1.5"},
      {"5.0", T::number_float, "5.0"},
      {"1e1", T::number_float, "10.0"},
      {"1E+2", T::number_float, "100.0"},
      {"25e-1", T::number_float, "2.5"},
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"0e99999999999", T::number_float, "0.0"},
      {"1e-99999999999", T::number_float, "0.0"},
      {"4.9e-324", T::number_float, "5e-324"},
      {"1.7976931348623157e308", T::number_float, "1.7976931348623157e308"},
      // correctly rounded, not accumulated digit by digit
      {"9007199254740993.0", T::number_float, "9007199254740992.0"},
      {"12345678901234567890123", T::number_float, "1.2345678901234568e22"},
      {"0.30000000000000004", T::number_float, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(dump(*value), c.dumped) << c.text;
  }
  // Negative zero compares equal to zero, so signbit is the only way to see that the sign was
  // kept.
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(std::signbit(parse("-0.0")->get<double>()));
  EXPECT_TRUE(std::signbit(parse("-0e0")->get<double>()));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepRawCharacters) {
  struct Case {
    std::string text;
    std::string value;
  } const cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\x7F/\xE2\x80\xA8\xC3\xA9\"", "\x7F/\xE2\x80\xA8\xC3\xA9"},  // DEL, slash, U+2028, é
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(value->get<std::string>(), c.value) << c.text;
  }
}

// A string's plain ASCII is skipped eight bytes at a time: every byte
// value, at every place of a run longer than two such steps, is still seen.
TEST(JsonReader, EveryByteOfAStringIsSeenWhereverItStands) {
  // A 20-byte run covers two 8-byte steps and a 4-byte tail, so each byte value is tried in the
  // first step, the second and the tail.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string inside(20, 'a');
      inside[at] = static_cast<char>(byte);
      const std::string text = "\"" + inside + "\"";
      const auto value = parse(text);
      const std::string what = "byte " + std::to_string(byte) + " at " + std::to_string(at);
      // Printable ASCII other than quote and backslash is accepted as is; 0x7F is below 0x80 and
      // so accepted too.
      if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
        ASSERT_TRUE(value) << what << ": " << value.error();
        EXPECT_EQ(value->get<std::string>(), inside) << what;
        continue;
      }
      ASSERT_FALSE(value) << what;
      // A backslash last escapes the closing quote.
      const std::string expected = byte == '"'    ? "trailing characters"
                                   : byte == '\\' ? (at == 19 ? "EOF while parsing a string" : "invalid escape")
                                   : byte < 0x20  ? "control character"
                                                  : "invalid unicode code point";
      // Only the kind of error is checked, since its column moves with at.
      EXPECT_NE(value.error().find(expected), std::string::npos) << what << ": " << value.error();
    }
  }
}

// The processor time this thread has used so far.
std::chrono::nanoseconds thread_cpu_time() {
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's running time, so waiting or other threads do
  // not inflate the measurement.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(JsonReader, LongStringsAndWideObjectsParseInLinearTime) {
  const std::string long_text(10'000'000, 'a');
  std::string wide = "{";
  // The closing member repeats "k0", so the duplicate check must look it up among 200000 keys.
  for (int i = 0; i < 200'000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k0\":\"last\"}";

  // Both take a few seconds of processor time at most (longer in the
  // sanitizer build); a reader that looked a key up member by member would
  // take many minutes for the wide object.
  const auto start = thread_cpu_time();
  const auto value = parse("\"" + long_text + "\"");
  const auto object = parse(wide);
  // The limit is scaled by kSlowdown for slower builds.
  EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(10) * test_support::kSlowdown);

  ASSERT_TRUE(value);
  EXPECT_EQ(value->get_ref<const std::string&>().size(), long_text.size());
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size(), 200'000u);
  // The repeated key keeps its first place but takes the last value.
  EXPECT_EQ(object->begin().key(), "k0");
  EXPECT_EQ(object->at("k0"), "last");
  EXPECT_EQ(object->at("k199999"), 199'999);
}

// By default a repeated key keeps the place of its first appearance and the value of its last, at
// every depth; keep_duplicate_members keeps all five top-level members in order, so the dump
// equals the input byte for byte.
TEST(JsonReader, RepeatedKeys) {
  const std::string text = R"({"a":1,"b":{"x":1,"x":2},"a":3,"c":[{"y":1,"y":[2]}],"a":4})";
  const auto merged = parse(text);
  ASSERT_TRUE(merged);
  EXPECT_EQ(dump(*merged), R"({"a":4,"b":{"x":2},"c":[{"y":[2]}]})");

  const auto kept = parse(text, {.keep_duplicate_members = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 5u);
  EXPECT_EQ(dump(*kept), text);

  // Past the small-object path too.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k39\":true,\"k1\":false}";
  const auto wide_merged = parse(wide);
  ASSERT_TRUE(wide_merged);
  EXPECT_EQ(wide_merged->size(), 40u);
  EXPECT_EQ(std::next(wide_merged->begin()).key(), "k1");
  EXPECT_EQ(wide_merged->at("k1"), false);
  EXPECT_EQ(wide_merged->at("k39"), true);
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string value;
    std::string dumped;
  } const cases[] = {
      {"\"\\/", R"("\"\\/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1F\x0B", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7F\xE2\x80\xA8\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xE2\x80\xA8\xC3\xA9\xF0\x9F\x98\x80\""},
      // invalid UTF-8: one U+FFFD per maximal invalid subsequence
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(Json(c.value)), c.dumped) << testing::PrintToString(c.value);

  // Keys are repaired and escaped the same way as values.
  Json object = Json::object();
  object["k\xFF\n"] = "v";
  EXPECT_EQ(dump(object), "{\"k\xEF\xBF\xBD\\n\":\"v\"}");
}

// The writer picks the fewest digits that read back to the same double; integral values get ".0",
// and exponent form starts at 1e16 and below 0.00001, so 0.00001 is plain but 0.000001 is 1e-6.
// NaN and infinities are written as null.
TEST(JsonWriter, DoublesInShortestForm) {
  struct Case {
    double value;
    std::string dumped;
  } const cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.5e300, "1.5e300"},
      {-1.2345e-10, "-1.2345e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(Json(c.value)), c.dumped) << c.value;
}

// Members are written in insertion order, z before a, with no white space.
TEST(JsonWriter, IntegersAndCompactStructure) {
  Json value = Json::object();
  value["z"] = std::numeric_limits<std::int64_t>::min();
  value["a"] = std::numeric_limits<std::uint64_t>::max();
  value["list"] = Json::array({true, false, nullptr, Json::object(), Json::array()});
  EXPECT_EQ(dump(value), R"({"z":-9223372036854775808,"a":18446744073709551615,"list":[true,false,null,{},[]]})");

  std::string out = "prefix:";
  // dump_to appends to the string it is given, keeping what was there.
  dump_to(out, Json::array({1, "x"}));
  EXPECT_EQ(out, R"(prefix:[1,"x"])");
}

TEST(JsonRoundTrip, RealisticRequestComesBackByteForByte) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_command",)"
      R"("arguments":{"command":"printf '%s\n' \"h\u00e9\" \\ done","cwd":"/tmp/caf\u00e9",)"
      R"("limit":-3,"ratio":2.5,"flags":[true,false,null,{},[]],"note":"tab\there"}}})";
  const std::string compact =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"run_command\","
      "\"arguments\":{\"command\":\"printf '%s\\n' \\\"h\xC3\xA9\\\" \\\\ done\",\"cwd\":\"/tmp/caf\xC3\xA9\","
      "\"limit\":-3,\"ratio\":2.5,\"flags\":[true,false,null,{},[]],\"note\":\"tab\\there\"}}}";
  const auto parsed = parse(" \t" + request + "\r\n ");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(dump(*parsed), compact);
  const auto again = parse(compact);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
  // Numbers are written from their value, not their text, so 1.50 becomes 1.5.
  EXPECT_EQ(dump(*parse(R"({"id":1.50})")), R"({"id":1.5})");
}

// integer_as takes a signed or unsigned integer that fits the target and gives nullopt otherwise;
// floats are refused even when integral (5.0, 1e2), and 9223372036854775808 parses as unsigned
// above the int64 maximum, so both targets refuse it.
TEST(JsonValues, IntegerAsTakesIntegersOfEitherKindWithinRange) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> as_int32;
    std::optional<std::int64_t> as_int64;
  } const cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", std::nullopt, 2147483648},
      {"-2147483648", -2147483647 - 1, -2147483648LL},
      {"-2147483649", std::nullopt, -2147483649LL},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"5.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json value = *parse(c.text);
    EXPECT_EQ(integer_as<std::int32_t>(value), c.as_int32) << c.text;
    EXPECT_EQ(integer_as<std::int64_t>(value), c.as_int64) << c.text;
  }
  // or_null gives the held value, or null for an empty optional.
  EXPECT_EQ(or_null(std::optional<std::string>("x")), Json("x"));
  EXPECT_EQ(or_null(std::optional<std::int32_t>()), Json(nullptr));
}

}  // namespace
}  // namespace tarnwick::json

namespace tarnwick::json {
namespace {

// The pieces a ChunkWriter hands on, joined.
struct Collected {
  // Every piece appended in the order it was handed on.
  std::string text;
  // One count per callback, checked against the expected number of pieces.
  int pieces = 0;
};

// Matches the callback shape ChunkWriter takes: the context pointer comes back untyped and is cast
// to the Collected it was created with.
void collect(void* into, std::string_view piece) noexcept {
  auto* c = static_cast<Collected*>(into);
  c->text.append(piece);
  ++c->pieces;
}

// The writer of last resort must say exactly what dump() says, also where a
// value runs over the fixed buffer, an escape or a replaced byte included.
TEST(JsonChunkWriter, WritesWhatDumpWritesAcrossItsBuffer) {
  // Both strings are longer than one 512-byte piece; each 5-byte unit of mixed dumps to 8 bytes
  // (a, \n, U+FFFD, é), and the opening quote shifts it so piece boundaries fall inside a unit.
  const std::string long_text(1500, 'x');
  std::string mixed;
  for (int i = 0; i < 300; ++i) mixed += "a\n\xFF\xC3\xA9";
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(-42),
      Json(std::uint64_t{18446744073709551615u}),
      Json(1.5),
      Json("id\"\\\x01"),
      Json(long_text),
      Json(mixed),
      Json::array({1, "two", Json::object(), Json::array({3.25, nullptr})}),
      Json{{"k\xFF", long_text}, {"n", Json::array({mixed, 7})}},
  };
  for (const Json& value : values) {
    Collected out;
    {
      ChunkWriter writer(collect, &out);
      dump_to(writer, value);
    }
    EXPECT_EQ(out.text, dump(value));
    // Every piece but the last is a full 512 bytes: the 1502-byte dump of long_text gives (1502 +
    // 511) / 512 = 3 pieces.
    EXPECT_EQ(out.pieces, static_cast<int>((dump(value).size() + 511) / 512));
  }
}

// Nested `depth` levels deep, arrays and objects in turn, with a string
// beside every level and under the last: strings long enough to be on the
// heap, as keys and as values.
Json nested_value(int depth) {
  // Forty characters, so each string is on the heap rather than inside the value.
  const std::string text(40, 'x');
  Json value = text;
  for (int i = 0; i < depth; ++i) {
    Json outer;
    // Even levels are arrays and odd levels objects, so both container kinds are freed at every
    // depth.
    if (i % 2 == 0) {
      outer = Json::array();
      outer.push_back(std::move(value));
      outer.push_back(text);
    } else {
      // The nested member last: an object's vector copies its members
      // when it grows, as their keys are const.
      outer = Json::object();
      outer["n"] = i;
      outer[text] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

// Freeing a value must not allocate: it fails when memory has run out, most
// often while unwinding from another failure, and the destructor is noexcept.
// 127 levels is as deep as the reader nests.
TEST(JsonValues, FreeingANestedValueAllocatesNothing) {
#ifndef TARNWICK_JSON_DESTROYS_WITHOUT_ALLOCATING
  // Without the macro, freeing goes through the library's own destructor and the test is skipped
  // rather than failed.
  GTEST_SKIP() << "nlohmann/json " << NLOHMANN_JSON_VERSION_MAJOR << '.' << NLOHMANN_JSON_VERSION_MINOR << '.'
               << NLOHMANN_JSON_VERSION_PATCH << " frees values with the library's own destructor";
#endif
  // Depth 127 matches the deepest value the reader builds.
  for (const int depth : {1, 2, 3, 127}) {
    Json value = nested_value(depth);
    // Counted only around the reset, since building the value allocated freely.
    const std::size_t before = memory::operator_new_calls;
    value = nullptr;
    EXPECT_EQ(memory::operator_new_calls - before, 0u) << "depth " << depth;
  }
}

// A value nested deeper than the stack could recurse through is freed all
// the same, and whole: the sanitizer build checks for leaks.
TEST(JsonValues, ValuesNestedDeeperThanAnyTheServerBuildsAreFreed) {
  // The depths reach 20000 levels, far past what the reader accepts, so the free must not need a
  // stack frame per level; the test passes by finishing without a crash or a leak.
  for (const int depth : {511, 512, 513, 20000}) {
    Json value = nested_value(depth);
    value = nullptr;
  }
}

}  // namespace
}  // namespace tarnwick::json
