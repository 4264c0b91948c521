/*
 * Reads and writes the JSON lists of recipe commands and variables through one table per record
 * type, which pairs each field's JSON name with a pointer to its member. read_list parses the text
 * with duplicate members kept. read_element then takes each element either as a positional array
 * of exactly N values or as an object keyed by field name, and decode checks and stores each value
 * according to the member's type. write_list walks the same table to emit objects, so the names it
 * writes match the ones the reader expects. Errors name the field and, for a list, the zero-based
 * element index.
 */
#include "db/override_json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "json/json.hpp"

namespace tarnwick::db {
namespace {

using json::Json;

// The four member types a field can have; the alternative held decides how decode checks a value
// and how encode writes it.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::int32_t R::*, bool R::*>;

template <class R>
struct Field {
  std::string_view name;
  Member<R> member;
};

// Table order is the position order of the array form, so reordering it changes how existing
// array-form texts are read.
constexpr std::array<Field<RecipeCommand>, 6> kCommandFields = {{
    {"id", &RecipeCommand::id},
    {"recipe_id", &RecipeCommand::recipe_id},
    {"command_text", &RecipeCommand::command_text},
    {"shell", &RecipeCommand::shell},
    {"working_directory", &RecipeCommand::working_directory},
    {"order_index", &RecipeCommand::order_index},
}};

// A positional variable must carry exactly these nine values, in this order.
constexpr std::array<Field<RecipeVariable>, 9> kVariableFields = {{
    {"id", &RecipeVariable::id},
    {"recipe_id", &RecipeVariable::recipe_id},
    {"name", &RecipeVariable::name},
    {"label", &RecipeVariable::label},
    {"var_type", &RecipeVariable::var_type},
    {"default_value", &RecipeVariable::default_value},
    {"options", &RecipeVariable::options},
    {"required", &RecipeVariable::required},
    {"sort_order", &RecipeVariable::sort_order},
}};

// Names a value's JSON kind for error texts. Signed and unsigned integers both read as "integer",
// and any type not matched above is reported as an object.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating-point number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// For example, the number 5 given for shell yields "invalid type: integer, expected a string for
// field `shell`".
std::string type_error(const Json& value, std::string_view expected, std::string_view field) {
  return "invalid type: " + kind_of(value) + ", expected " + std::string(expected) + " for field `" +
         std::string(field) + "`";
}

template <class R>
Result<void> decode(R& record, const Field<R>& field, const Json& value) {
  // std::visit dispatches on the member pointer held, and if constexpr picks the check for that
  // member's type at compile time; the final branch serves bool members.
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return std::unexpected(type_error(value, "a string", field.name));
          record.*member = value.template get_ref<const std::string&>();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (value.is_null()) {
            record.*member = std::nullopt;
          } else if (value.is_string()) {
            record.*member = value.template get_ref<const std::string&>();
          } else {
            return std::unexpected(type_error(value, "a string or null", field.name));
          }
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          // A value that integer_as turns down but that is an integer, such as 3000000000, is
          // reported with its digits; anything else gets the type error.
          if (const auto v = json::integer_as<std::int32_t>(value)) {
            record.*member = *v;
          } else if (value.is_number_integer()) {
            // Out of range; an integer is written as its digits.
            return std::unexpected("invalid value: integer `" + json::dump(value) +
                                   "`, expected a 32-bit integer for field `" + std::string(field.name) + "`");
          } else {
            return std::unexpected(type_error(value, "a 32-bit integer", field.name));
          }
        } else {
          // Only JSON true or false is accepted, so 0 or 1 fail.
          if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean", field.name));
          record.*member = value.template get<bool>();
        }
        return {};
      },
      field.member);
}

// Optional-string fields are the only ones an object may leave out; an omitted one stays nullopt
// from the value-initialised record.
template <class R>
bool is_optional(const Field<R>& field) {
  return std::holds_alternative<std::optional<std::string> R::*>(field.member);
}

template <class R, std::size_t N>
Result<R> read_element(const Json& element, const std::array<Field<R>, N>& fields) {
  R record{};
  if (element.is_array()) {
    // The array form needs exactly N values. A command given as 5 values fails with "invalid
    // length 5, expected 6 fields".
    if (element.size() != N) {
      return std::unexpected("invalid length " + std::to_string(element.size()) + ", expected " +
                             std::to_string(N) + " fields");
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (auto ok = decode(record, fields[i], element[i]); !ok) return std::unexpected(std::move(ok.error()));
    }
    return record;
  }
  if (!element.is_object()) {
    return std::unexpected("invalid type: " + kind_of(element) + ", expected an object or an array of " +
                           std::to_string(N) + " fields");
  }
  // Because the parser keeps duplicate members, a key repeated in the text is met twice here and
  // rejected, instead of one value silently winning. Keys that match no field are ignored.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : element.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + std::string(fields[i].name) + "`");
      seen[i] = true;
      if (auto ok = decode(record, fields[i], value); !ok) return std::unexpected(std::move(ok.error()));
      break;
    }
  }
  // This check runs after every key has been read, so a type or duplicate error in the object is
  // reported before a missing field.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !is_optional(fields[i])) {
      return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return record;
}

template <class R, std::size_t N>
Result<std::vector<R>> read_list(std::string_view text, const std::array<Field<R>, N>& fields) {
  auto parsed = json::parse(text, json::ParseOptions{.keep_duplicate_members = true});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A top-level value that is not an array, null included, fails the whole read.
  if (!parsed->is_array()) return std::unexpected("invalid type: " + kind_of(*parsed) + ", expected a list");
  std::vector<R> records;
  records.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto record = read_element((*parsed)[i], fields);
    // The first bad element fails the whole list; a missing shell in the third element gives
    // "missing field `shell` in element 2".
    if (!record) return std::unexpected(record.error() + " in element " + std::to_string(i));
    records.push_back(std::move(*record));
  }
  return records;
}

// For optional strings the non-template overload is chosen over the template, writing null when
// empty; every other member type is converted to Json directly.
Json encode(const std::optional<std::string>& value) { return json::or_null(value); }
template <class T>
Json encode(const T& value) {
  return Json(value);
}

// Each record as an object of every field, in the order of the table, so the
// writer names exactly the fields the reader looks for.
template <class R, std::size_t N>
std::string write_list(const std::vector<R>& records, const std::array<Field<R>, N>& fields) {
  Json list = Json::array();
  for (const R& record : records) {
    Json item = Json::object();
    for (const Field<R>& field : fields) {
      // Every field is written, optional ones as null, so the output always passes the reader's
      // missing-field check.
      std::visit([&](auto member) { item[std::string(field.name)] = encode(record.*member); }, field.member);
    }
    list.push_back(std::move(item));
  }
  return json::dump(list);
}

}  // namespace

Result<std::vector<RecipeCommand>> read_override_commands(std::string_view text) {
  return read_list(text, kCommandFields);
}

Result<std::vector<RecipeVariable>> read_override_variables(std::string_view text) {
  return read_list(text, kVariableFields);
}

std::string write_override_commands(const std::vector<RecipeCommand>& commands) {
  return write_list(commands, kCommandFields);
}

std::string write_override_variables(const std::vector<RecipeVariable>& variables) {
  return write_list(variables, kVariableFields);
}

// Builds a plain string array the way write_list builds its lists; an empty vector gives [].
std::string options_text(const std::vector<std::string>& options) {
  Json list = Json::array();
  for (const auto& o : options) list.push_back(o);
  return json::dump(list);
}

}  // namespace tarnwick::db
