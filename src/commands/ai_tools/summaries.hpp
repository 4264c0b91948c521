// Shapers that turn what the store and the machine report into pieces of
// tool results. Plain functions: no store, no machine, no failure. Every key
// is always present; an absent optional value is null.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands/system.hpp"
#include "json/json.hpp"
#include "models/models.hpp"
#include "pty/terminal_registry.hpp"
#include "text/unicode.hpp"

namespace tarnwick {

// Stored output and scrollback longer than this many characters (scalar
// values) are cut to their tail.
inline constexpr std::size_t kOutputLimit = 8000;

// The most summaries one search answers with, counted after filtering.
inline constexpr std::size_t kSearchLimit = 25;

// {"count": the number of items, `key`: the items}: how every listing tool
// answers. REQUIRES: `items` is an array.
[[nodiscard]] json::Json counted_list(std::string_view key, json::Json items);

// The text itself when it has at most kOutputLimit characters; otherwise the
// line "[... {n} earlier characters truncated ...]" and the last kOutputLimit
// characters, cut between characters. REQUIRES: valid UTF-8.
[[nodiscard]] std::string truncate_output(std::string_view text);

// {"execution_id", "command", "shell", "status", "exit_code", "started_at",
// "duration_ms", "recipe_id"}; the captured output is not part of it.
[[nodiscard]] json::Json execution_summary(const ExecutionHistory& entry);

// {"port", "protocol", "state", "pid", "process"}; the listen address is not
// shown.
[[nodiscard]] json::Json port_summary(ActivePort port);

// {"session_id", "launched_as", "cwd"}.
[[nodiscard]] json::Json terminal_session_summary(TerminalSessionInfo session);

// The command texts of a recipe, in its command order.
[[nodiscard]] std::vector<std::string> recipe_command_texts(const Recipe& recipe);

// True when `folded_query` (already lower-cased, never trimmed) is empty or
// occurs in the lower-cased "{title} {description} {commands joined by ' '}".
[[nodiscard]] bool recipe_matches(const Recipe& recipe, std::string_view folded_query);

// recipe_matches for one query over many recipes, its buffers reused from
// one recipe to the next. REQUIRES: `folded_query` outlives the matcher.
class RecipeMatcher {
 public:
  explicit RecipeMatcher(std::string_view folded_query) : query_(folded_query) {}
  // Throws std::bad_alloc, nothing else.
  [[nodiscard]] bool matches(const RecipeSearchFields& recipe);

 private:
  std::string_view query_;
  std::string text_;
  text::LowerCaser lower_;
};

// A search in progress: the first kSearchLimit recipes that match, of those
// offered in turn. REQUIRES: `folded_query` outlives the search.
class RecipeSearch {
 public:
  explicit RecipeSearch(std::string_view folded_query) : matcher_(folded_query) {}
  // Keeps a copy of what a summary shows of the recipe when it matches.
  // Returns whether more recipes are wanted: false once kSearchLimit are
  // kept. Throws std::bad_alloc, nothing else.
  bool offer(const RecipeSearchFields& recipe);
  // The summaries of the kept recipes, in the order offered.
  [[nodiscard]] std::vector<json::Json> take_summaries();

 private:
  RecipeMatcher matcher_;
  std::vector<Recipe> kept_;
};

// {"id", "title", "technology", "description", "commands"}.
[[nodiscard]] json::Json recipe_summary(Recipe recipe);

// The summaries of the first kSearchLimit recipes that match, in the order
// given; recipes past the last kept one are not looked at.
[[nodiscard]] std::vector<json::Json> search_recipe_summaries(std::vector<Recipe> recipes,
                                                             std::string_view folded_query);

}  // namespace tarnwick
