// The executable's request loop: serving JSON-RPC lines from standard input
// until it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_runner.hpp"
#include "db/storage.hpp"
#include "json/json.hpp"

namespace tarnwick {

// What a skim of a request line that allocates nothing tells of its id, for
// the answer to a line whose value could not be built for lack of memory.
struct SkimmedId {
  enum class Kind {
    kUnsure,        // the skim cannot tell what the reader would take
    kId,            // `text` is the JSON text of the id the reader would take
    kNotification,  // one JSON object without an id: no answer is due
  };
  Kind kind = Kind::kUnsure;
  std::string_view text;

  friend bool operator==(const SkimmedId&, const SkimmedId&) = default;
};

// Only a line that the reader takes for one JSON object gives an id or a
// notification, and only an id that is a number, a string or null. Keys are
// decoded as the reader decodes them ("\u0069d" is "id"), and of repeated ids
// the last counts, as the reader keeps it. The reader's own check, building
// nothing.
[[nodiscard]] SkimmedId skim_request_id(std::string_view line) noexcept;

// Serves requests from `in_fd` one line at a time, answering on `out_fd`,
// until the input ends, cannot be read, or holds a line that is not UTF-8.
// Running out of memory costs the line being served, never the loop, and
// every request with an id gets exactly one answer: its response, the
// out-of-memory answer, or at the least an internal error written without
// allocating.
void serve(int in_fd, int out_fd, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick
