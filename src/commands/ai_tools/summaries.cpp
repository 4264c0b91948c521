/*
 * Builds the JSON pieces of tool results from stored records and machine reports, and runs the
 * recipe text search. A search goes from search_recipe_summaries through RecipeSearch::offer.
 * Offer asks one RecipeMatcher whether each recipe matches and keeps a copy of the matching ones.
 * take_summaries then turns the kept recipes into recipe_summary objects. One matcher and one
 * search serve a whole listing, reusing their buffers.
 */
#include "commands/ai_tools/summaries.hpp"

#include <optional>
#include <utility>

#include "text/unicode.hpp"

namespace tarnwick {

json::Json counted_list(std::string_view key, json::Json items) {
  json::Json out = json::Json::object();
  // The count is read before `items` is moved into the object below.
  out["count"] = static_cast<std::uint64_t>(items.size());
  out[std::string(key)] = std::move(items);
  return out;
}

std::string truncate_output(std::string_view text) {
  const std::size_t count = text::char_count(text);
  if (count <= kOutputLimit) return std::string(text);
  // Counts and offsets are in characters, not bytes, so no multi-byte character is split: with
  // 8010 characters, dropped is 10 and the tail starts at the byte where the eleventh character
  // begins, leaving the last 8000.
  const std::size_t dropped = count - kOutputLimit;
  const std::string_view tail = text.substr(text::byte_offset_of_char(text, dropped));
  std::string out = "[... " + std::to_string(dropped) + " earlier characters truncated ...]\n";
  out += tail;
  return out;
}

json::Json execution_summary(const ExecutionHistory& entry) {
  json::Json out = json::Json::object();
  out["execution_id"] = entry.id;
  out["command"] = entry.command_text;
  out["shell"] = entry.shell;
  out["status"] = entry.status;
  // or_null keeps the key present, with null, when the optional value is absent.
  out["exit_code"] = json::or_null(entry.exit_code);
  out["started_at"] = entry.started_at;
  out["duration_ms"] = json::or_null(entry.duration_ms);
  out["recipe_id"] = json::or_null(entry.recipe_id);
  return out;
}

json::Json port_summary(ActivePort port) {
  json::Json out = json::Json::object();
  out["port"] = static_cast<std::uint64_t>(port.port);
  out["protocol"] = std::move(port.protocol);
  out["state"] = std::move(port.state);
  out["pid"] = static_cast<std::uint64_t>(port.pid);
  out["process"] = std::move(port.process);
  return out;
}

json::Json terminal_session_summary(TerminalSessionInfo session) {
  json::Json out = json::Json::object();
  out["session_id"] = std::move(session.session_id);
  out["launched_as"] = std::move(session.launched_as);
  out["cwd"] = json::or_null(session.cwd);
  return out;
}

std::vector<std::string> recipe_command_texts(const Recipe& recipe) {
  std::vector<std::string> texts;
  texts.reserve(recipe.commands.size());
  for (const RecipeCommand& command : recipe.commands) texts.push_back(command.command_text);
  return texts;
}

bool recipe_matches(const Recipe& recipe, std::string_view folded_query) {
  std::vector<std::string_view> texts;
  // `texts` is handed to search_fields_of and lives until the match is done.
  return RecipeMatcher(folded_query).matches(search_fields_of(recipe, texts));
}

bool RecipeMatcher::matches(const RecipeSearchFields& recipe) {
  // An empty query matches everything without building any text.
  if (query_.empty()) return true;
  // The separators are always there, so a query may span two fields.
  const auto search_text = [&](auto&& append) {
    text_.clear();
    bool ok = append(recipe.title);
    text_ += ' ';
    // Each field is appended before `&& ok` is evaluated, so a non-ASCII field never stops later
    // fields from being appended; ok only records whether every field was ASCII.
    if (recipe.description) ok = append(*recipe.description) && ok;
    text_ += ' ';
    for (std::size_t i = 0; i < recipe.command_texts.size(); ++i) {
      if (i > 0) text_ += ' ';
      ok = append(recipe.command_texts[i]) && ok;
    }
    return ok;
  };
  // Pure ASCII is lower-cased as it is put together.
  if (search_text([&](std::string_view field) { return text::append_lower_ascii(text_, field); })) {
    // Every field was ASCII, so text_ is already lower-cased and can be searched directly.
    return text_.find(query_) != std::string::npos;
  }
  // Folded as one text so that final sigma is judged across field borders.
  search_text([&](std::string_view field) {
    text_ += field;
    return true;
  });
  // The first pass left text_ only partly lower-cased, so the second rebuilds it from the raw
  // fields and lower_ folds it in one go.
  return lower_(text_).find(query_) != std::string_view::npos;
}

bool RecipeSearch::offer(const RecipeSearchFields& recipe) {
  // Once kSearchLimit recipes are kept the matcher is not run; a match keeps only the fields a
  // summary shows, each command holding just its text.
  if (kept_.size() < kSearchLimit && matcher_.matches(recipe)) {
    Recipe& kept = kept_.emplace_back();
    kept.id = recipe.id;
    kept.title = recipe.title;
    kept.technology = recipe.technology;
    kept.description = recipe.description;
    kept.commands.reserve(recipe.command_texts.size());
    for (std::string_view text : recipe.command_texts) kept.commands.emplace_back().command_text = text;
  }
  return kept_.size() < kSearchLimit;
}

std::vector<json::Json> RecipeSearch::take_summaries() {
  std::vector<json::Json> out;
  out.reserve(kept_.size());
  for (Recipe& recipe : kept_) out.push_back(recipe_summary(std::move(recipe)));
  // kept_ is cleared after its recipes are moved out, so a second call gives an empty list.
  kept_.clear();
  return out;
}

json::Json recipe_summary(Recipe recipe) {
  json::Json commands = json::Json::array();
  for (std::string& text : recipe_command_texts(recipe)) commands.push_back(std::move(text));
  json::Json out = json::Json::object();
  out["id"] = std::move(recipe.id);
  out["title"] = std::move(recipe.title);
  out["technology"] = json::or_null(recipe.technology);
  out["description"] = json::or_null(recipe.description);
  out["commands"] = std::move(commands);
  return out;
}

std::vector<json::Json> search_recipe_summaries(std::vector<Recipe> recipes, std::string_view folded_query) {
  RecipeSearch search(folded_query);
  // One `texts` buffer serves every recipe, and the loop stops at the first false from offer, so
  // recipes after the 25th match are never matched.
  std::vector<std::string_view> texts;
  for (const Recipe& recipe : recipes) {
    if (!search.offer(search_fields_of(recipe, texts))) break;
  }
  return search.take_summaries();
}

}  // namespace tarnwick
