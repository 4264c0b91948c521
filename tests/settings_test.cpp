#include "system/settings.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace tarnwick {
namespace {

TEST(AppSettings, ReadsEveryKeyOfAFullFile) {
  const auto s = parse_app_settings(R"({
    "storage_mode": "local", "mongodb_uri": null, "default_shell": "/bin/zsh", "default_cwd": "~",
    "terminal_scrollback": -2147483648, "terminal_font_size": 2147483647, "terminal_font_family": "Mono",
    "accent_color": "#fff", "onboarding_completed": true, "user_display_name": "Ada", "user_avatar": null,
    "user_logged_in": true, "user_email": "a@b", "block_sudo_commands": true, "block_dangerous_commands": false,
    "blocked_commands": "git push", "close_to_tray": true
  }
)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->storage_mode, "local");
  EXPECT_EQ(s->mongodb_uri, std::nullopt);
  EXPECT_EQ(s->default_shell, "/bin/zsh");
  EXPECT_EQ(s->default_cwd, "~");
  EXPECT_EQ(s->terminal_scrollback, -2147483648);
  EXPECT_EQ(s->terminal_font_size, 2147483647);
  EXPECT_EQ(s->terminal_font_family, "Mono");
  EXPECT_EQ(s->accent_color, "#fff");
  EXPECT_TRUE(s->onboarding_completed);
  EXPECT_EQ(s->user_display_name, "Ada");
  EXPECT_EQ(s->user_avatar, std::nullopt);
  EXPECT_TRUE(s->user_logged_in);
  EXPECT_EQ(s->user_email, "a@b");
  EXPECT_TRUE(s->block_sudo_commands);
  EXPECT_FALSE(s->block_dangerous_commands);
  EXPECT_EQ(s->blocked_commands, "git push");
  EXPECT_TRUE(s->close_to_tray);
}

TEST(AppSettings, AcceptedAndRejectedTexts) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"storage_mode":"local"})", true},
      {" \t\r\n{\"storage_mode\":\"\"}\n", true},
      {R"({"storage\u005fmode":"x","block_sudo\u005fcommands":true})", true},
      {R"({"storage_mode":"x","theme":{"a":[1,{"b":null}]},"other":[true,"x"],"Storage_Mode":5})", true},
      {R"({"storage_mode":"x","terminal_font_size":null,"blocked_commands":null})", true},
      // The array form, by position: the first two required, at most 17.
      {R"(["local",null])", true},
      {R"(["local",null,"/bin/sh",null,10,12,"f","c",true,"u",null,false,"e",true,true,"rm",false])", true},
      {R"(["local"])", false},
      {R"([])", false},
      {R"(["local",null,"/bin/sh",null,10,12,"f","c",true,"u",null,false,"e",true,true,"rm",false,1])", false},
      {R"(["local",null,"/bin/sh","x",10.5])", false},
      // storage_mode is required and must be a string.
      {R"({"block_sudo_commands":true,"block_dangerous_commands":true})", false},
      {R"({"storage_mode":null})", false},
      {R"({"storage_mode":1})", false},
      // Kinds of the other keys.
      {R"({"storage_mode":"x","block_sudo_commands":null})", false},
      {R"({"storage_mode":"x","block_sudo_commands":"true"})", false},
      {R"({"storage_mode":"x","close_to_tray":1})", false},
      {R"({"storage_mode":"x","terminal_scrollback":2147483648})", false},
      {R"({"storage_mode":"x","terminal_scrollback":-2147483649})", false},
      {R"({"storage_mode":"x","terminal_font_size":14.5})", false},
      {R"({"storage_mode":"x","terminal_font_size":14.0})", false},
      {R"({"storage_mode":"x","terminal_font_size":1e2})", false},
      {R"({"storage_mode":"x","default_shell":["sh"]})", false},
      {R"({"storage_mode":"x","blocked_commands":{}})", false},
      // A known key twice rejects the file; an unknown one twice does not.
      {R"({"storage_mode":"x","block_dangerous_commands":true,"block_dangerous_commands":false})", false},
      {R"({"storage_mode":"x","storage_mode":"x"})", false},
      {R"({"storage_mode":"x","theme":1,"theme":2})", true},
      // Strict JSON only.
      {"\xEF\xBB\xBF{\"storage_mode\":\"x\"}", false},
      {R"({"storage_mode":"x",})", false},
      {R"({"storage_mode":"x"} x)", false},
      {R"({"storage_mode":"x"}{})", false},
      {"{\"storage_mode\":\"x\"}\f", false},
      {"{\"storage_mode\":\"x\"} // note", false},
      {"{\"storage_mode\":\"a\tb\"}", false},
      {"{\"storage_mode\":\"x\",\"user_email\":\"\xFF\"}", false},
      {"", false},
      {R"("local")", false},
      {"null", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_app_settings(c.text).has_value(), c.accepted) << testing::PrintToString(c.text);
}

TEST(AppSettings, BlocklistAbsentNullOrEmpty) {
  EXPECT_EQ(parse_app_settings(R"({"storage_mode":"x"})")->blocked_commands, std::nullopt);
  EXPECT_EQ(parse_app_settings(R"({"storage_mode":"x","blocked_commands":null})")->blocked_commands, std::nullopt);
  EXPECT_EQ(parse_app_settings(R"({"storage_mode":"x","blocked_commands":""})")->blocked_commands, "");
}

using Policy = std::tuple<std::optional<std::string>, bool, bool>;  // blocklist, sudo, dangerous

TEST(ExecutionPolicyFromSettings, StrictFileOrItsPolicyKeys) {
  const struct {
    std::string text;
    std::optional<Policy> expected;
  } cases[] = {
      {R"({"storage_mode":"x","block_sudo_commands":true,"blocked_commands":"rm"})", Policy{"rm", true, false}},
      {R"(["x",null,null,null,null,null,null,null,false,null,null,false,null,false,true,"git"])",
       Policy{"git", false, true}},
      // Rejected by the strict reading for reasons unrelated to the policy:
      // the policy keys still apply.
      {R"({"block_dangerous_commands":true})", Policy{std::nullopt, false, true}},
      {R"({"storage_mode":"x","terminal_font_size":14.5,"block_sudo_commands":true})", Policy{std::nullopt, true, false}},
      {"\xEF\xBB\xBF{\"storage_mode\":\"x\",\"blocked_commands\":\"npm\"}", Policy{"npm", false, false}},
      // A repeated key counts by its last value.
      {R"({"storage_mode":"x","block_dangerous_commands":false,"block_dangerous_commands":true})",
       Policy{std::nullopt, false, true}},
      // Policy keys of the wrong kind are left out, the others still count.
      {R"({"block_sudo_commands":"true","block_dangerous_commands":true,"blocked_commands":7})",
       Policy{std::nullopt, false, true}},
      {R"({"storage_mode":null})", Policy{std::nullopt, false, false}},
      // Not a JSON object at all: no policy.
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"block_dangerous_commands":true,})", std::nullopt},
      {R"([true])", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = execution_policy_from_settings(c.text);
    std::optional<Policy> got;
    if (p) got = Policy{p->blocked_commands, p->block_sudo_commands, p->block_dangerous_commands};
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.text);
  }
}

TEST(ExecutionPolicyFromSettings, FileThatCannotBeReadGivesNoPolicy) {
  test_support::TempDir dir;
  EXPECT_EQ(read_execution_policy(dir / "settings.json"), std::nullopt);
  EXPECT_EQ(read_execution_policy(dir.path()), std::nullopt);
  std::ofstream(dir / "settings.json") << R"({"storage_mode":"x","block_sudo_commands":true})" << "\n";
  const auto p = read_execution_policy(dir / "settings.json");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->block_sudo_commands);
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
