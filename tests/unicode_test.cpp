#include "text/unicode.hpp"

#include <new>
#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "failing_icu_memory.hpp"

namespace tarnwick::text {
namespace {

TEST(Utf8Validity, RejectsOverlongSurrogatesAndOutOfRange) {
  struct Case {
    std::string bytes;
    bool valid;
  } const cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},                // é
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\xAF", false},               // overlong "/"
      {"\xE0\x80\xAF", false},           // overlong
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xC3", false},                   // truncated
      {"\x80", false},                   // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// ASCII runs are skipped a word at a time; a fault anywhere in or after one
// must still be found at its own index, and a valid sequence passed over.
TEST(Utf8Validity, FaultIndexHoldsAtEveryPositionOfAsciiRuns) {
  for (std::size_t at = 0; at < 24; ++at) {
    std::string text(24, 'a');
    text.insert(at, "\xFF");
    const auto fault = first_utf8_fault(text);
    ASSERT_TRUE(fault.has_value()) << at;
    EXPECT_EQ(fault->index, at);
    EXPECT_EQ(fault->valid_bytes, 1u);

    std::string valid(24, 'a');
    valid.insert(at, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(valid)) << at;
    valid.push_back('\xC3');
    ASSERT_TRUE(first_utf8_fault(valid).has_value());
    EXPECT_TRUE(first_utf8_fault(valid)->incomplete);
    EXPECT_EQ(first_utf8_fault(valid)->index, 26u);
  }
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\v\f\r\n x y \xC2\x85\xC2\xA0\xE3\x80\x80"), "x y");  // NEL, NBSP, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");                   // U+200B is not white space
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\xE2\x80\xA9 "));                     // U+2028, U+2029
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Trim, AsciiShortcutAgreesWithIcu) {
  for (char32_t c = 0; c < 0x80; ++c) EXPECT_EQ(is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c))) << static_cast<int>(c);
}

TEST(CharCount, CountsScalarValues) {
  EXPECT_EQ(char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(byte_offset_of_char("a\xC3\xA9z", 2), 3u);
  EXPECT_EQ(byte_offset_of_char("a\xC3\xA9z", 9), 4u);
}

TEST(ToLower, FullMappingWithoutTailoring) {
  EXPECT_EQ(to_lower("\xC4\xB0STANBUL \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xE1\xBA\x9E"),
            "i\xCC\x87stanbul \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xC3\x9F");
  EXPECT_EQ(to_lower("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");  // Cyrillic
}

// ASCII text takes a shortcut past ICU; it must give what ICU gives.
TEST(ToLower, AsciiShortcutAgreesWithIcu) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(all);
  u.toLower(icu::Locale::getRoot());
  std::string want;
  u.toUTF8String(want);
  EXPECT_EQ(to_lower(all), want);
  EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  // One non-ASCII character anywhere sends the whole text through ICU.
  EXPECT_EQ(to_lower("DOCKER PS \xC3\x80"), "docker ps \xC3\xA0");
  EXPECT_EQ(to_lower("ODO\xCE\xA3"), "odo\xCF\x82");
}

TEST(DecodeLossy, OneReplacementPerMaximalInvalidSubsequence) {
  struct Case {
    std::string bytes, text;
  } const cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated 3-byte form: one
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(SplitLines, AtLineFeedsOnlyWithTheCarriageReturnBeforeThemDropped) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  } const cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\nb", {"", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r", {"a\rb", "c\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tarnwick::text

namespace tarnwick::text {
namespace {

// Lower-casing takes no memory from ICU, which would give "" from a string
// it could not allocate (and a search would drop the match): with every
// allocation of ICU's failing, a long text is still mapped in full.
TEST(ToLower, NeedsNoMemoryFromIcu) {
  if (!test_support::install_failing_icu_memory()) GTEST_SKIP() << "ICU's allocator cannot be replaced";
  std::string text;
  std::string lowered;
  for (int i = 0; i < 40; ++i) {
    text += "\xC3\x89" "COLE \xC4\xB0 ";        // É, İ: longer than ICU's inline buffer
    lowered += "\xC3\xA9" "cole i\xCC\x87 ";  // İ gives i + U+0307
  }
  test_support::IcuAllocationsFail failing;
  EXPECT_EQ(to_lower(text), lowered);
}

}  // namespace
}  // namespace tarnwick::text
