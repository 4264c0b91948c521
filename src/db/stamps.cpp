/*
 * Makes the identifiers and timestamps written into new rows. new_id formats a random UUID from
 * libuuid. rfc3339_utc writes a UTC time point as RFC 3339 text, and now_rfc3339 applies it to the
 * system clock's current time.
 */
#include "db/stamps.hpp"

#include <cstdio>

#include <uuid/uuid.h>

namespace tarnwick::db {

std::string new_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // uuid_unparse_lower writes 36 characters plus a terminating NUL; the string takes the 36.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // The time is split into its calendar day, the whole seconds within that day, and the
  // nanoseconds past the last whole second.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  const auto nanos = (time - floor<seconds>(time)).count();

  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(length));
  // For example, 250000000 ns gives ".250" and 3000 ns gives ".000003", while 1500 ns needs all
  // nine digits: ".000001500".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      length = std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      length = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buffer, static_cast<std::size_t>(length));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  // The system clock's own precision is converted to nanoseconds before formatting.
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace tarnwick::db
