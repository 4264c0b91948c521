#include "pty/terminal_registry.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(StripAnsi, EscapeSequences) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[0m plain", "red plain"},
      {"\x1b[1;32;40mx\x1b[?25h", "x"},
      {"\x1b]0;title\x07prompt$ ", "prompt$ "},
      {"\x1b]0;title\x1b\\prompt$ ", "prompt$ "},
      // An ESC inside an OSC that does not end it is content.
      {"\x1b]0;a\x1b b\x07z", "z"},
      // Unterminated sequences swallow the rest.
      {"\x1b[31", ""},
      {"a\x1b]0;title", "a"},
      {"ok\x1b", "ok"},
      // ESC and one whole character.
      {"\x1b(Bx", "Bx"},
      {"\x1b\xc3\xa9z", "z"},
      {"\x1b\xe2\x82\xac!", "!"},
      // Other controls stay: BEL, backspace, CR, the C1 CSI U+009B.
      {"a\x07\x08\r\xc2\x9b[31mb", "a\x07\x08\r\xc2\x9b[31mb"},
      // A multi-byte character inside a CSI is no final byte.
      {"\x1b[\xc3\xa9mq", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TerminalRegistry, ScrollbackTail) {
  register_terminal_session("tail-crlf", "bash", "/home/u");
  append_terminal_output("tail-crlf", "a\r\nb\r\n");
  append_terminal_output("tail-crlf", "c\r\n");
  register_terminal_session("tail-mixed", "zsh", std::nullopt);
  append_terminal_output("tail-mixed", "\x1b[32mgreen\x1b[0m\nx\ry\n\xff end");
  register_terminal_session("tail-empty", "sh", std::nullopt);
  register_terminal_session("tail-blank-lines", "sh", std::nullopt);
  append_terminal_output("tail-blank-lines", "\n\n");

  const struct {
    std::string id;
    std::size_t lines;
    std::string expected;
  } cases[] = {
      {"tail-crlf", 2, "b\nc"},
      {"tail-crlf", 0, "c"},
      {"tail-crlf", 1, "c"},
      {"tail-crlf", 10, "a\nb\nc"},
      // A lone CR stays inside its line; invalid bytes become U+FFFD.
      {"tail-mixed", 3, "green\nx\ry\n\uFFFD end"},
      {"tail-mixed", 1, "\uFFFD end"},
      {"tail-empty", 5, ""},
      {"tail-blank-lines", 5, "\n"},
  };
  for (const auto& c : cases) {
    const auto got = terminal_scrollback(c.id, c.lines);
    ASSERT_TRUE(got.has_value()) << c.id;
    EXPECT_EQ(*got, c.expected) << c.id << " " << c.lines;
  }
  EXPECT_EQ(terminal_scrollback("TAIL-CRLF", 5), std::nullopt);
  EXPECT_EQ(terminal_scrollback("no-such-session", 5), std::nullopt);
}

TEST(TerminalRegistry, SessionsListCopiesEveryEntry) {
  register_terminal_session("list-a", "bash -l", "/srv");
  register_terminal_session("LIST-A", "fish", std::nullopt);
  // Reopening an id replaces the entry and its output.
  register_terminal_session("list-b", "old", "/old");
  append_terminal_output("list-b", "stale");
  register_terminal_session("list-b", "new", std::nullopt);
  // Output for a session that is not open goes nowhere.
  append_terminal_output("list-none", "x");

  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> seen;
  for (const TerminalSessionInfo& s : terminal_sessions())
    if (s.session_id.starts_with("list-") || s.session_id.starts_with("LIST-"))
      seen.emplace_back(s.session_id, s.launched_as, s.cwd);
  std::sort(seen.begin(), seen.end());
  const decltype(seen) expected = {
      {"LIST-A", "fish", std::nullopt}, {"list-a", "bash -l", "/srv"}, {"list-b", "new", std::nullopt}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(terminal_scrollback("list-b", 10), "");
  EXPECT_EQ(terminal_scrollback("list-none", 10), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
