#include "server.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick {
namespace {

TEST(ChooseDbPath, FirstArgumentThatGivesAPathWins) {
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

TEST(SettingsPath, ParentDirectoryOfTheDatabasePath) {
  struct Case {
    std::string_view db;
    std::optional<std::string> settings;
  } const cases[] = {
      {"/srv/data/tarnwick.db", "/srv/data/settings.json"},
      {"data/tarnwick.db", "data/settings.json"},
      {"./tarnwick.db", "./settings.json"},
      {"tarnwick.db", "settings.json"},
      {":memory:", "settings.json"},
      {"/tarnwick.db", "/settings.json"},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"/srv//data//tarnwick.db", "/srv//data/settings.json"},
      {"/srv/data/", "/srv/settings.json"},
      {"data/../x.db", "data/../settings.json"},
      {"..", "settings.json"},
  };
  for (const auto& c : cases) {
    auto got = settings_path_for(c.db);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.settings) << c.db;
  }
}

// A "file:" database path names the file the engine opens; the settings sit
// beside that file, not in a relative directory called "file:".
TEST(SettingsPath, UriDatabasePathUsesTheFileItNames) {
  struct Case {
    std::string_view db;
    std::optional<std::string> settings;
  } const cases[] = {
      {"file:/srv/data/tarnwick.db", "/srv/data/settings.json"},
      {"file:///srv/data/tarnwick.db", "/srv/data/settings.json"},
      {"file://localhost/srv/data/tarnwick.db", "/srv/data/settings.json"},
      {"file:data/tarnwick.db?mode=rwc&cache=shared", "data/settings.json"},
      {"file:/srv/data/tarnwick.db#top", "/srv/data/settings.json"},
      {"file:/srv/my%20data/t.db", "/srv/my data/settings.json"},
      {"file:/srv/a%2fb%3F/t.db", "/srv/a/b?/settings.json"},
      {"file:/srv/100%/t%zz.db", "/srv/100%/settings.json"},
      {"file:/srv/data/t.db%00/ignored/x.db", "/srv/data/settings.json"},
      {"file:tarnwick.db", "settings.json"},
      {"file::memory:", "settings.json"},
      {"file:", std::nullopt},
      {"file:?mode=memory", std::nullopt},
      {"file://", std::nullopt},
      // Only the lower-case scheme makes the engine read a URI.
      {"FILE:/srv/data/t.db", "FILE:/srv/data/settings.json"},
  };
  for (const auto& c : cases) {
    auto got = settings_path_for(c.db);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.settings) << c.db;
  }
}

}  // namespace
}  // namespace tarnwick
