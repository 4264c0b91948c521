/*
 * Checks the timestamp and identifier helpers: rfc3339_utc must print a UTC instant with a +00:00
 * offset and a fraction of 0, 3, 6 or 9 digits, whichever is the shortest that holds the value
 * exactly; now_rfc3339 must yield text of that same shape; new_id must give distinct lower-case
 * version 4 UUID strings.
 */
#include "db/stamps.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

TEST(Stamps, Rfc3339UsesTheFewestExactFractionDigits) {
  using namespace std::chrono;
  // The base instant has no sub-second part, so each case's fraction alone decides the digit
  // count, e.g. 1001us needs six digits and 120ms only three.
  const sys_time<nanoseconds> base = sys_days{2026y / December / 5} + 7h + 8min + 9s;
  struct Case {
    nanoseconds fraction;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0ns, "2026-12-05T07:08:09+00:00"},
      {120ms, "2026-12-05T07:08:09.120+00:00"},
      {1ms, "2026-12-05T07:08:09.001+00:00"},
      {123456us, "2026-12-05T07:08:09.123456+00:00"},
      {1001us, "2026-12-05T07:08:09.001001+00:00"},
      {123456789ns, "2026-12-05T07:08:09.123456789+00:00"},
      {5ns, "2026-12-05T07:08:09.000000005+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + c.fraction), c.expected) << c.fraction.count();
  }
  EXPECT_EQ(rfc3339_utc(sys_days{1970y / January / 1}), "1970-01-01T00:00:00+00:00");
}

TEST(Stamps, NowIsAnRfc3339UtcText) {
  const std::string now = now_rfc3339();
  // 25 is the length with no fraction: 19 for date and time plus 6 for "+00:00".
  ASSERT_GE(now.size(), 25u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  // A fraction adds a dot and 3, 6 or 9 digits, so the extra length is 0, 4, 7 or 10; ".120" gives
  // 29 characters.
  const std::set<std::size_t> fraction_lengths = {0, 4, 7, 10};
  EXPECT_TRUE(fraction_lengths.contains(now.size() - 25)) << now;
}

TEST(Stamps, NewIdsAreFreshLowerCaseVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    // The third group must start with the version digit 4, and the fourth group with 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    seen.insert(id);
  }
  // Fifty inserts leave fifty entries only if no id came back twice.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tarnwick::db
