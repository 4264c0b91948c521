// Identifiers and clock timestamps of the rows the store creates.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::db {

// A random version 4 UUID from the OS random source, 36 lower-case characters.
[[nodiscard]] std::string new_id();

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits only
// when it is not zero (the fewest that are exact), then "+00:00".
[[nodiscard]] std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

// The UTC clock's current time in that form.
[[nodiscard]] std::string now_rfc3339();

}  // namespace tarnwick::db
