// Which database the programs serve or prepare: the rule that the server and
// tarnwick_prepare_db share, so that both take the same file from the same
// arguments and environment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// The database path from the program's arguments (without the program name)
// or, when they give none, from the value of TARNWICK_DB (null when unset).
// The first argument that yields a path wins: "--db" takes the next argument
// whatever it is, "--db=" gives the rest after every leading "--db=", other
// arguments starting with "-" are passed over, and any other argument (the
// empty one included) is the path. The variable counts only when it is valid
// UTF-8 and not blank; it is then used untrimmed.
[[nodiscard]] std::optional<std::string> choose_db_path(std::span<const std::string_view> args, const char* env_db);

}  // namespace tarnwick
