#include "system/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "json/json.hpp"
#include "text/unicode.hpp"

namespace tarnwick {

namespace {

using json::Json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Each reader takes the JSON value of its key into the record, or rejects it.
bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Integers only (5.0 and 1e2 are floats), within the signed 32-bit range.
bool read_optional_int(const Json& v, std::optional<std::int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  const std::optional<std::int32_t> i = json::integer_as<std::int32_t>(v);
  if (!i) return false;
  out = *i;
  return true;
}

using FieldReader = bool (*)(const Json&, AppSettings&);

struct Field {
  std::string_view key;
  FieldReader read;
};

// The keys in declared order: the object form looks them up by name, the
// array form takes them by position.
const std::array<Field, 17> kFields{{
    {"storage_mode", [](const Json& v, AppSettings& s) { return read_text(v, s.storage_mode); }},
    {"mongodb_uri", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.mongodb_uri); }},
    {"default_shell", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.default_shell); }},
    {"default_cwd", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.default_cwd); }},
    {"terminal_scrollback", [](const Json& v, AppSettings& s) { return read_optional_int(v, s.terminal_scrollback); }},
    {"terminal_font_size", [](const Json& v, AppSettings& s) { return read_optional_int(v, s.terminal_font_size); }},
    {"terminal_font_family",
     [](const Json& v, AppSettings& s) { return read_optional_text(v, s.terminal_font_family); }},
    {"accent_color", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.accent_color); }},
    {"onboarding_completed", [](const Json& v, AppSettings& s) { return read_bool(v, s.onboarding_completed); }},
    {"user_display_name", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.user_display_name); }},
    {"user_avatar", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.user_avatar); }},
    {"user_logged_in", [](const Json& v, AppSettings& s) { return read_bool(v, s.user_logged_in); }},
    {"user_email", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.user_email); }},
    {"block_sudo_commands", [](const Json& v, AppSettings& s) { return read_bool(v, s.block_sudo_commands); }},
    {"block_dangerous_commands",
     [](const Json& v, AppSettings& s) { return read_bool(v, s.block_dangerous_commands); }},
    {"blocked_commands", [](const Json& v, AppSettings& s) { return read_optional_text(v, s.blocked_commands); }},
    {"close_to_tray", [](const Json& v, AppSettings& s) { return read_bool(v, s.close_to_tray); }},
}};

std::optional<AppSettings> from_object(const Json& object) {
  AppSettings settings;
  std::array<bool, kFields.size()> seen{};
  // The reader kept every member, repeats included.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].key != key) continue;
      if (seen[i] || !kFields[i].read(value, settings)) return std::nullopt;
      seen[i] = true;
      break;
    }
  }
  if (!seen[0]) return std::nullopt;
  return settings;
}

// The positional form must give storage_mode and mongodb_uri; the rest
// may be left off the end.
constexpr std::size_t kRequiredPositions = 2;

std::optional<AppSettings> from_array(const Json& array) {
  if (array.size() < kRequiredPositions || array.size() > kFields.size()) return std::nullopt;
  AppSettings settings;
  for (std::size_t i = 0; i < array.size(); ++i)
    if (!kFields[i].read(array[i], settings)) return std::nullopt;
  return settings;
}

ExecutionPolicy policy_of(AppSettings&& settings) {
  return ExecutionPolicy{std::move(settings.blocked_commands), settings.block_sudo_commands,
                         settings.block_dangerous_commands};
}

// The three policy keys of an object that the strict reading refused, each
// where it has its own kind; everything else is ignored.
std::optional<ExecutionPolicy> salvage_policy(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Repeated keys merge to their last value.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ExecutionPolicy policy;
  if (const auto it = parsed->find("block_sudo_commands"); it != parsed->end() && it->is_boolean())
    policy.block_sudo_commands = it->get<bool>();
  if (const auto it = parsed->find("block_dangerous_commands"); it != parsed->end() && it->is_boolean())
    policy.block_dangerous_commands = it->get<bool>();
  if (const auto it = parsed->find("blocked_commands"); it != parsed->end() && it->is_string())
    policy.blocked_commands = it->get<std::string>();
  return policy;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closed on every way out, std::bad_alloc from the buffer included.
  const std::unique_ptr<const int, decltype([](const int* f) { ::close(*f); })> closer(&fd);
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  bool ok = true;
  // One read takes a regular file whole; the loop covers short reads and a
  // file that grew since fstat.
  for (;;) {
    if (used == content.size()) content.resize(used + 4096);
    const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (!ok) return std::nullopt;
  content.resize(used);
  return content;
}

}  // namespace

std::optional<AppSettings> parse_app_settings(std::string_view text) {
  // The reader would refuse a byte-order mark anyway; the check says why.
  if (text.starts_with(kByteOrderMark) || !text::is_valid_utf8(text)) return std::nullopt;
  auto parsed = json::parse(text, json::ParseOptions{.keep_duplicate_members = true});
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) return from_object(*parsed);
  if (parsed->is_array()) return from_array(*parsed);
  return std::nullopt;
}

std::optional<ExecutionPolicy> execution_policy_from_settings(std::string_view text) {
  if (auto settings = parse_app_settings(text)) return policy_of(std::move(*settings));
  return salvage_policy(text);
}

std::optional<ExecutionPolicy> read_execution_policy(const std::filesystem::path& settings_path) {
  const std::optional<std::string> text = read_whole_file(settings_path);
  if (!text) return std::nullopt;
  return execution_policy_from_settings(*text);
}

std::string uri_file_path(std::string_view uri) {
  std::string_view rest = uri.substr(5);  // after "file:"
  if (rest.starts_with("//")) {
    // The authority (empty or "localhost"; anything else fails to open).
    std::size_t slash = rest.find('/', 2);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size() && text::hex_digit_value(rest[i + 1]) >= 0 && text::hex_digit_value(rest[i + 2]) >= 0) {
      char octet = static_cast<char>(text::hex_digit_value(rest[i + 1]) * 16 + text::hex_digit_value(rest[i + 2]));
      // The engine ends the file name at an escaped NUL.
      if (octet == '\0') break;
      path += octet;
      i += 2;
      continue;
    }
    path += c;
  }
  return path;
}

std::optional<std::filesystem::path> settings_path_for(std::string_view db_path) {
  std::string decoded;
  if (db_path.starts_with("file:")) {
    decoded = uri_file_path(db_path);
    db_path = decoded;
  }
  auto strip_separators = [](std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  std::string_view path = strip_separators(db_path);
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::filesystem::path("settings.json");
  std::string parent(strip_separators(path.substr(0, last + 1)));
  if (!parent.ends_with('/')) parent += '/';
  return std::filesystem::path(parent + "settings.json");
}

}  // namespace tarnwick
