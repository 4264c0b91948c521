// The JSON reader on arbitrary bytes, in both of its member modes. Whatever
// it accepts must print and read back as the same value; whatever it refuses
// must be refused with a message of the protocol's form. The read of a
// request's envelope must take and refuse the same texts, and hold what the
// whole value holds. Values are compared as the bytes they are written as:
// equality of values takes 1 for 1.0 and -0.0 for 0.0, where an answer
// would not be the same.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "text/unicode.hpp"

namespace {

using tarnwick::json::Json;
using tarnwick::json::ParseOptions;

// "{description} at line {line} column {column}", the position inside the text.
void check_error_form(std::string_view text, const std::string& message) {
  const std::size_t at_line = message.rfind(" at line ");
  FUZZ_CHECK(at_line != std::string::npos && at_line > 0);
  const std::size_t at_column = message.find(" column ", at_line + 9);
  FUZZ_CHECK(at_column != std::string::npos);
  const std::string line = message.substr(at_line + 9, at_column - at_line - 9);
  const std::string column = message.substr(at_column + 8);
  FUZZ_CHECK(!line.empty() && line.find_first_not_of("0123456789") == std::string::npos);
  FUZZ_CHECK(!column.empty() && column.find_first_not_of("0123456789") == std::string::npos);
  FUZZ_CHECK(line.size() <= 20 && column.size() <= 20);
  FUZZ_CHECK(std::stoull(line) >= 1);
  FUZZ_CHECK(std::stoull(column) <= text.size());
}

// A merged object never holds a key twice.
bool keys_unique(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (!keys_unique(element)) return false;
  }
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    for (auto i = members.begin(); i != members.end(); ++i) {
      for (auto j = members.begin(); j != i; ++j)
        if (j->first == i->first) return false;
      if (!keys_unique(i->second)) return false;
    }
  }
  return true;
}

void check_round_trip(const Json& value, ParseOptions options) {
  const std::string text = tarnwick::json::dump(value);
  FUZZ_CHECK(tarnwick::text::is_valid_utf8(text));
  const auto again = tarnwick::json::parse(text, options);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(tarnwick::json::dump(*again) == text);
}

// The envelope against the value parse built from the same text.
void check_envelope(std::string_view text, const std::expected<Json, std::string>& parsed) {
  const auto envelope = tarnwick::json::parse_envelope(text);
  FUZZ_CHECK(envelope.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(envelope.error() == parsed.error());
    return;
  }
  FUZZ_CHECK(envelope->is_object == parsed->is_object());
  const Json* id = tarnwick::json::member(*parsed, "id");
  FUZZ_CHECK(envelope->id.has_value() == (id != nullptr));
  if (id != nullptr) FUZZ_CHECK(tarnwick::json::dump(*envelope->id) == tarnwick::json::dump(*id));
  const Json* method = tarnwick::json::member(*parsed, "method");
  const bool method_is_string = method != nullptr && method->is_string();
  FUZZ_CHECK(envelope->method.has_value() == method_is_string);
  if (method_is_string) FUZZ_CHECK(*envelope->method == method->get_ref<const std::string&>());
  const Json* params = tarnwick::json::member(*parsed, "params");
  FUZZ_CHECK(envelope->params.has_value() == (params != nullptr));
  if (params != nullptr) {
    const auto again = tarnwick::json::parse(*envelope->params);
    FUZZ_CHECK(again.has_value() && tarnwick::json::dump(*again) == tarnwick::json::dump(*params));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool keep : {false, true}) {
    const ParseOptions options{.keep_duplicate_members = keep};
    const auto parsed = tarnwick::json::parse(text, options);
    if (!keep) check_envelope(text, parsed);
    if (!parsed) {
      check_error_form(text, parsed.error());
      continue;
    }
    // Quadratic, so only for values of moderate size.
    if (!keep && size < 4096) FUZZ_CHECK(keys_unique(*parsed));
    check_round_trip(*parsed, options);
  }
  return 0;
}
