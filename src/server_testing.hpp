// Seams of server.cpp for its tests; the server itself never sets them, and
// a release build never reads them (seams.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "seams.hpp"

namespace tarnwick::testing {

// Reads a request's params, when set, in place of the JSON reader: a reader
// that refuses what the envelope's read took shows what the loop answers
// then.
void set_params_reader(std::expected<json::Json, std::string> (*reader)(std::string_view)) noexcept;

}  // namespace tarnwick::testing
