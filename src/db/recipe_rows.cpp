/*
 * Reads merged recipe, command and variable rows into views with per-column checks, copies them
 * into owning records, and joins base rows to recipes through RecipeIndex. The index is filled by
 * add in the merged statement's order, then finish sorts a copy of every key and maps each recipe
 * to the first with its id. For each base-row statement, start_chunk sorts that chunk's keys, and
 * recipe_of resolves each row: first through a cursor, then by binary search of the chunk, then of
 * all recipes. TextArena copies texts into blocks that are never moved, so views into them stay
 * valid.
 */
#include "db/recipe_rows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace tarnwick::db {
namespace {

// Gives commands the value 1 and variables the value 2, which is the layout of overrides_.
constexpr std::uint8_t bit_of(RecipeList list) { return list == RecipeList::kCommands ? 1 : 2; }

}  // namespace

// ---- rows --------------------------------------------------------------------

Result<void> read_row(const Statement& stmt, ReadFirst first, MergedRecipeRow& row) {
  const auto& at = kRecipeColumns;
  RowReader read(stmt);
  // With kId the id is read before the override columns; with kOverrideLists it is read after
  // them, so for a row with several bad columns `first` decides which failure comes first.
  if (first == ReadFirst::kId) row.id = read.text_view(at.id);
  row.override_commands_json = read.opt_text_view(at.override_commands_json);
  row.override_variables_json = read.opt_text_view(at.override_variables_json);
  if (first == ReadFirst::kOverrideLists) row.id = read.text_view(at.id);
  row.plugin_id = read.opt_text_view(at.plugin_id);
  row.collection_id = read.opt_text_view(at.collection_id);
  row.title = read.text_view(at.title);
  row.technology = read.opt_text_view(at.technology);
  row.description = read.opt_text_view(at.description);
  row.syntax = read.opt_text_view(at.syntax);
  row.expected_output = read.opt_text_view(at.expected_output);
  row.security_notes = read.opt_text_view(at.security_notes);
  row.is_favorite = read.boolean(at.is_favorite);
  row.sort_order = read.int32(at.sort_order);
  row.created_at = read.text_view(at.created_at);
  row.updated_at = read.text_view(at.updated_at);
  return read.status();
}

Result<void> read_row(const Statement& stmt, const CommandColumns& at, CommandRow& row) {
  RowReader read(stmt);
  row.id = read.text_view(at.id);
  // Column sets without a recipe_id leave row.recipe_id absent, and to_command or to_variable then
  // take the id passed to them.
  if (at.recipe_id) row.recipe_id = read.text_view(*at.recipe_id);
  row.command_text = read.text_view(at.command_text);
  row.shell = read.text_view(at.shell);
  row.working_directory = read.opt_text_view(at.working_directory);
  row.order_index = read.int32(at.order_index);
  return read.status();
}

Result<void> read_row(const Statement& stmt, const VariableColumns& at, VariableRow& row) {
  RowReader read(stmt);
  row.id = read.text_view(at.id);
  if (at.recipe_id) row.recipe_id = read.text_view(*at.recipe_id);
  row.name = read.text_view(at.name);
  row.label = read.opt_text_view(at.label);
  row.var_type = read.text_view(at.var_type);
  row.default_value = read.opt_text_view(at.default_value);
  row.options = read.opt_text_view(at.options);
  row.required = read.boolean(at.required);
  row.sort_order = read.int32(at.sort_order);
  return read.status();
}

// Only an absent view gives an absent result; an empty view becomes an empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Every view is copied so the record outlives the next step. The lists start empty for callers to
// fill, and the override JSON columns are not carried over.
Recipe to_recipe(const MergedRecipeRow& row) {
  return Recipe{
      .id = std::string(row.id),
      .plugin_id = owned(row.plugin_id),
      .collection_id = owned(row.collection_id),
      .title = std::string(row.title),
      .technology = owned(row.technology),
      .description = owned(row.description),
      .syntax = owned(row.syntax),
      .expected_output = owned(row.expected_output),
      .security_notes = owned(row.security_notes),
      .is_favorite = row.is_favorite,
      .sort_order = row.sort_order,
      .created_at = std::string(row.created_at),
      .updated_at = std::string(row.updated_at),
      .commands = {},
      .variables = {},
  };
}

// The row's own recipe_id wins over the argument; with neither, the id is empty, since the
// argument defaults to an empty view.
RecipeCommand to_command(const CommandRow& row, std::string_view recipe_id) {
  return RecipeCommand{
      .id = std::string(row.id),
      .recipe_id = std::string(row.recipe_id.value_or(recipe_id)),
      .command_text = std::string(row.command_text),
      .shell = std::string(row.shell),
      .working_directory = owned(row.working_directory),
      .order_index = row.order_index,
  };
}

RecipeVariable to_variable(const VariableRow& row, std::string_view recipe_id) {
  return RecipeVariable{
      .id = std::string(row.id),
      .recipe_id = std::string(row.recipe_id.value_or(recipe_id)),
      .name = std::string(row.name),
      .label = owned(row.label),
      .var_type = std::string(row.var_type),
      .default_value = owned(row.default_value),
      .options = owned(row.options),
      .required = row.required,
      .sort_order = row.sort_order,
  };
}

// ---- the join ----------------------------------------------------------------

void RecipeIndex::add(std::string_view id, bool commands_from_override, bool variables_from_override) {
  // Positions are kept in 32 bits.
  if (id_ends_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  // Ids are concatenated with no separator, and id_ends_ holds each one's end offset: adding "ab"
  // then "cde" gives "abcde" and {2, 5}.
  id_bytes_ += id;
  id_ends_.push_back(id_bytes_.size());
  overrides_.push_back(static_cast<std::uint8_t>((commands_from_override ? bit_of(RecipeList::kCommands) : 0) |
                                                 (variables_from_override ? bit_of(RecipeList::kVariables) : 0)));
}

std::string_view RecipeIndex::id(std::size_t recipe) const {
  // For the example above, id(1) starts at 2 and has length 5 - 2 = 3, giving "cde".
  const std::size_t start = recipe == 0 ? 0 : id_ends_[recipe - 1];
  return std::string_view(id_bytes_).substr(start, id_ends_[recipe] - start);
}

bool RecipeIndex::from_override(std::size_t recipe, RecipeList list) const {
  return (overrides_[recipe] & bit_of(list)) != 0;
}

std::uint64_t RecipeIndex::head_of(std::string_view id) {
  std::uint64_t head = 0;
  const std::size_t n = std::min(id.size(), sizeof head);
  // Packs up to eight bytes as unsigned values, big-endian and zero-padded, so "ab" gives
  // 0x6162000000000000. Differing heads then order like a byte-wise comparison, but equal heads do
  // not prove equal ids ("a" and "a\0" share one head).
  for (std::size_t i = 0; i < n; ++i) head |= std::uint64_t{static_cast<unsigned char>(id[i])} << (56 - 8 * i);
  return head;
}

bool RecipeIndex::before(const Key& a, const Key& b) const {
  if (a.head != b.head) return a.head < b.head;
  // Equal ids are ordered by position, so duplicates stay in merged order, which finish depends
  // on.
  const int order = id(a.recipe).compare(id(b.recipe));
  return order != 0 ? order < 0 : a.recipe < b.recipe;
}

bool RecipeIndex::before(const Key& a, std::uint64_t head, std::string_view id) const {
  if (a.head != head) return a.head < head;
  // Has no position tie-break, so lower_bound stops at the first key with the id, which is its
  // earliest position.
  return this->id(a.recipe) < id;
}

void RecipeIndex::sort_by_id(std::vector<Key>& keys) const {
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) { return before(a, b); });
}

std::vector<RecipeIndex::Key>::const_iterator RecipeIndex::find(const std::vector<Key>& keys, std::uint64_t head,
                                                                std::string_view id) const {
  // The value argument of lower_bound is ignored; the lambda compares against the captured head
  // and id.
  const auto found = std::lower_bound(keys.begin(), keys.end(), id,
                                      [&](const Key& key, std::string_view) { return before(key, head, id); });
  // lower_bound only finds the first key that is not before the id, so equality must still be
  // checked.
  if (found == keys.end() || !same(*found, head, id)) return keys.end();
  return found;
}

void RecipeIndex::finish() {
  // The check in add keeps the count within 32 bits.
  const auto count = static_cast<std::uint32_t>(size());
  by_id_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) by_id_[i] = Key{head_of(id(i)), i};
  sort_by_id(by_id_);
  // Ids are unique in a sound store; where they are not, a row belongs to
  // the first recipe with its id.
  first_with_id_.resize(count);
  for (std::size_t k = 0; k < by_id_.size(); ++k) {
    const Key& key = by_id_[k];
    // Equal ids sit next to each other in position order, so each later duplicate copies its
    // predecessor's entry. If positions 1 and 3 share an id, both map to 1.
    const bool repeated = k > 0 && same(by_id_[k - 1], key.head, id(key.recipe));
    first_with_id_[key.recipe] = repeated ? first_with_id_[by_id_[k - 1].recipe] : key.recipe;
  }
}

// These are the recipes whose ids the IN-list statements bind, kept in merged order.
std::vector<std::uint32_t> RecipeIndex::base_rows_of(RecipeList list) const {
  std::vector<std::uint32_t> recipes;
  recipes.reserve(size());
  for (std::uint32_t i = 0; i < size(); ++i) {
    if (!from_override(i, list)) recipes.push_back(i);
  }
  return recipes;
}

// Rebuilt for each statement. The cursor restarts at the chunk's smallest id, and the list is
// stored for recipe_of's override test.
void RecipeIndex::start_chunk(std::span<const std::uint32_t> recipes, RecipeList list) {
  chunk_.clear();
  for (std::uint32_t recipe : recipes) chunk_.push_back(Key{head_of(id(recipe)), recipe});
  sort_by_id(chunk_);
  cursor_ = 0;
  list_ = list;
}

std::optional<std::uint32_t> RecipeIndex::find_in_chunk(std::uint64_t head, std::string_view recipe_id) {
  // Rows of one recipe follow each other, and rows of equal order_index come
  // in the order of the chunk's ids.
  if (cursor_ < chunk_.size() && same(chunk_[cursor_], head, recipe_id)) return chunk_[cursor_].recipe;
  // When rows move on to the next id in chunk order, they are matched here without a search, and
  // the cursor advances with them.
  if (cursor_ + 1 < chunk_.size() && same(chunk_[cursor_ + 1], head, recipe_id)) return chunk_[++cursor_].recipe;
  // On a hit the cursor moves to the found key, so the rows that follow resume from there.
  const auto found = find(chunk_, head, recipe_id);
  if (found == chunk_.end()) return std::nullopt;
  cursor_ = static_cast<std::size_t>(found - chunk_.begin());
  return found->recipe;
}

std::optional<std::size_t> RecipeIndex::recipe_of(std::string_view recipe_id) {
  const std::uint64_t head = head_of(recipe_id);
  std::optional<std::uint32_t> found = find_in_chunk(head, recipe_id);
  if (!found) {
    // A row outside its chunk's ids: the engine compared them otherwise than
    // byte for byte (a column collation of a foreign schema).
    const auto anywhere = find(by_id_, head, recipe_id);
    // A row whose id belongs to no recipe gives nothing, and the caller drops it.
    if (anywhere == by_id_.end()) return std::nullopt;
    found = anywhere->recipe;
  }
  // A row found under a later duplicate still goes to the earliest recipe with that id.
  const std::uint32_t recipe = first_with_id_[*found];
  // The override test uses that earliest recipe, so its override JSON suppresses the row even when
  // a later duplicate reads base rows.
  if (from_override(recipe, list_)) return std::nullopt;
  return recipe;
}

// ---- texts kept ----------------------------------------------------------------

std::string_view TextArena::keep(std::string_view text) {
  // Empty texts take no space, and an empty arena allocates no block for them.
  if (text.empty()) return {};
  // next_ starts null with left_ at 0, so the first non-empty text always opens a block.
  if (text.size() > left_) {
    // A text longer than kBlockSize gets a block of its own size. Whatever remained in the old
    // block is left unused.
    const std::size_t size = std::max(text.size(), kBlockSize);
    // The bytes start uninitialised; each byte handed out is written by the memcpy below first.
    // Growing blocks_ moves only the pointers, not the blocks.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(next_, text.data(), text.size());
  const std::string_view kept(next_, text.size());
  next_ += text.size();
  left_ -= text.size();
  return kept;
}

}  // namespace tarnwick::db
