// The companion application's settings.json: where it lives beside the
// database, and reading it for the user's execution policy. The server never
// writes or creates the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "security/execution_policy.hpp"

namespace tarnwick {

struct AppSettings {
  std::string storage_mode;
  std::optional<std::string> mongodb_uri;
  std::optional<std::string> default_shell;
  std::optional<std::string> default_cwd;
  std::optional<std::int32_t> terminal_scrollback;
  std::optional<std::int32_t> terminal_font_size;
  std::optional<std::string> terminal_font_family;
  std::optional<std::string> accent_color;
  bool onboarding_completed = false;
  std::optional<std::string> user_display_name;
  std::optional<std::string> user_avatar;
  bool user_logged_in = false;
  std::optional<std::string> user_email;
  bool block_sudo_commands = false;
  bool block_dangerous_commands = false;
  std::optional<std::string> blocked_commands;
  bool close_to_tray = false;
};

// The strict reading: an object (or the positional array form) with
// `storage_mode`, every known key at most once and of its own kind, strict
// JSON with no byte-order mark. Why a text is rejected is not kept.
[[nodiscard]] std::optional<AppSettings> parse_app_settings(std::string_view text);

// The policy for one command, from the text of settings.json. A text that the
// strict reading takes gives its three policy keys. One that it rejects but
// that still holds a JSON object (a byte-order mark aside) gives the policy
// keys of that object that have the right kind, a repeated key by its last
// value, so that an unrelated flaw never switches the user's policy off.
// Anything else gives none: no policy.
[[nodiscard]] std::optional<ExecutionPolicy> execution_policy_from_settings(std::string_view text);

// Reads the file with one read; none when it cannot be read or gives no
// policy (see above).
[[nodiscard]] std::optional<ExecutionPolicy> read_execution_policy(const std::filesystem::path& settings_path);

// Where the desktop application keeps settings.json for this database: the
// database's parent directory, by path rules on the text alone; none when the
// path is empty or only a root. A path in SQLite URI form ("file:...") is
// first reduced to the file path the engine opens (authority, query and
// fragment dropped, percent escapes decoded).
[[nodiscard]] std::optional<std::filesystem::path> settings_path_for(std::string_view db_path);

// The file path of a "file:" URI as SQLite reads it.
// REQUIRES: `uri` starts with "file:".
[[nodiscard]] std::string uri_file_path(std::string_view uri);

}  // namespace tarnwick
