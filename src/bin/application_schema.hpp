// The application's tables as tests/fixtures/schema.sql has them, built into
// the program that prepares a first database.
#pragma once

#include <string_view>

namespace tarnwick {

extern const std::string_view kApplicationSchema;

}  // namespace tarnwick
