// The shape every tool shares: a handler reads its arguments, works through
// the store and the runner, and answers with one JSON value.
#pragma once

#include <string>
#include <string_view>

#include "commands/command_runner.hpp"
#include "db/storage.hpp"
#include "json/json.hpp"

namespace tarnwick {

// `args` is always an object here: the dispatcher turns any other value into
// an empty one. A handler never throws and never fails; a failure is the
// object that tool_error builds, and a success never has an "error" member
// at its top level.
using ToolHandler = json::Json (*)(const json::Json& args, Storage& storage, CommandRunner& runner);

// The failure result of a tool: an object whose only member is "error".
[[nodiscard]] inline json::Json tool_error(std::string message) {
  json::Json result = json::Json::object();
  result["error"] = std::move(message);
  return result;
}

}  // namespace tarnwick
