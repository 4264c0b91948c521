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

// The JSON text of the "id" member of a request line, found by a skim that
// allocates nothing, for the answer to a line whose value could not be built
// for lack of memory. Only a line that is one JSON object throughout (at
// most 127 levels deep) counts, and only an id that is a number, a string or
// null; of repeated ids the last. Nothing when the skim is unsure: a key
// written with escapes, a number the reader might find out of range.
[[nodiscard]] std::optional<std::string_view> skim_request_id(std::string_view line) noexcept;

// Writes the message as one compact JSON line. False, with nothing written,
// when it cannot be serialised in the memory the server may take. Write
// errors (a reader that has gone, say) are dropped: the caller goes on serving.
bool write_message(int fd, const json::Json& message);

// Serves requests from `in_fd` one line at a time, answering on `out_fd`,
// until the input ends, cannot be read, or holds a line that is not UTF-8.
// Running out of memory costs the line being served, never the loop, and
// every request with an id gets exactly one answer: its response, the
// out-of-memory answer, or at the least an internal error written without
// allocating.
void serve(int in_fd, int out_fd, Storage& storage, CommandRunner& runner);

}  // namespace tarnwick
