/*
 * Picks the database path: the arguments are scanned first, and the environment value is used only
 * when no argument yields a path.
 */
#include "system/db_path.hpp"

#include "text/unicode.hpp"

namespace tarnwick {

std::optional<std::string> choose_db_path(std::span<const std::string_view> args, const char* env_db) {
  constexpr std::string_view flag = "--db";
  constexpr std::string_view flag_eq = "--db=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == flag) {
      // A trailing "--db" with nothing after it ends the scan, so the environment value decides.
      if (i + 1 < args.size()) return std::string(args[i + 1]);
      break;
    }
    if (arg.starts_with(flag_eq)) {
      while (arg.starts_with(flag_eq)) arg.remove_prefix(flag_eq.size());
      return std::string(arg);
    }
    if (arg.starts_with('-')) continue;
    return std::string(arg);
  }
  if (env_db == nullptr) return std::nullopt;
  std::string_view value(env_db);
  if (!text::is_valid_utf8(value) || text::is_blank(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tarnwick
