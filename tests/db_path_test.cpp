/*
 * Table test of choose_db_path over argument lists and an environment value, where nullptr means
 * unset.
 */
#include "system/db_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

TEST(ChooseDbPath, FirstArgumentThatGivesAPathWins) {
  // A bare argument or a --db value wins in argument order, even if empty or starting with '-'.
  // Other dashed arguments are skipped. The environment is used only when no argument gives a
  // path, taken verbatim but refused when blank or invalid UTF-8.
  struct Case {
    std::vector<std::string_view> args;
    const char* env;
    std::optional<std::string> path;
  } const cases[] = {
      {{"a.db", "--db", "b.db"}, nullptr, "a.db"},
      {{"-v", "--db", "b.db", "a.db"}, nullptr, "b.db"},
      {{"--db", "-x"}, nullptr, "-x"},
      {{"--db", ""}, nullptr, ""},
      {{"--db=x.db"}, nullptr, "x.db"},
      {{"--db=--db=x.db"}, nullptr, "x.db"},
      {{"--db==x"}, nullptr, "=x"},
      {{"--db="}, "/x/t.db", ""},
      {{"-", "--", "--dbx", "-v", "--help", "c.db"}, nullptr, "c.db"},
      {{""}, "/x/t.db", ""},
      {{"a.db"}, "/x/t.db", "a.db"},
      // "--db" as the last argument ends the scan: what follows it never counts.
      {{"--db"}, "/x/t.db", "/x/t.db"},
      {{"--db"}, nullptr, std::nullopt},
      {{"--help"}, nullptr, std::nullopt},
      {{}, nullptr, std::nullopt},
      {{}, " t.db ", " t.db "},
      {{}, "   ", std::nullopt},
      {{}, "", std::nullopt},
      {{}, "\xE3\x80\x80\t", std::nullopt},  // ideographic space
      {{}, "t\xFF.db", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_db_path(c.args, c.env), c.path)
        << testing::PrintToString(c.args) << " env " << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
}  // namespace tarnwick
