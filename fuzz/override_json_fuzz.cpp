// The override JSON columns of a recipe, which the desktop application writes
// too. Both readers on the same text; a list they take must come back
// unchanged through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/override_json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace db = tarnwick::db;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto commands = db::read_override_commands(text)) {
    const auto again = db::read_override_commands(db::write_override_commands(*commands));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *commands);
  } else {
    FUZZ_CHECK(!commands.error().empty());
  }

  if (const auto variables = db::read_override_variables(text)) {
    const auto again = db::read_override_variables(db::write_override_variables(*variables));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *variables);
  } else {
    FUZZ_CHECK(!variables.error().empty());
  }
  return 0;
}
