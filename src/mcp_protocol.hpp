// The JSON-RPC 2.0 layer of the MCP server: answers one request, builds the
// response envelopes and turns the tool catalogue into the tools/list entries.
// This is the only place that produces JSON-RPC error objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_runner.hpp"
#include "db/storage.hpp"
#include "json/json.hpp"

namespace tarnwick {

inline constexpr std::string_view kServerName = "tarnwick";
inline constexpr std::string_view kServerVersion = "2.4.0";
inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";

// The JSON-RPC error codes the server answers with.
enum class ErrorCode : std::int64_t {
  kParseError = -32700,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
};

// The message of the internal error that answers a request when not even
// the tool error "out of memory" could be built.
inline constexpr std::string_view kOutOfMemoryInternalError = "Internal error: out of memory";

// What answers a request, without the envelope around it: its result, or
// its error. The request loop writes it under the request's id as it
// stands (write_response), so that no envelope is built for it.
struct Reply {
  std::optional<ErrorCode> error;  // none for a result
  json::Json result;               // the result; null for an error
  std::string message;             // the error's message
};

// Answers one request that carries an id (null included), without its
// envelope. `params` is null when the request has no "params" member.
// Always gives an answer; tool failures are results whose "isError" is true.
// Throws std::bad_alloc when the answer cannot be built for lack of memory;
// out_of_memory_reply gives the answer then.
[[nodiscard]] Reply reply_to(std::string_view method, const json::Json* params, Storage& storage,
                             CommandRunner& runner);

// Whether answering `method` reads its params, in reply_to or in
// out_of_memory_reply: for any other method they need not be built, and
// null may be passed instead.
[[nodiscard]] bool reads_params(std::string_view method) noexcept;

// The error answer of `code` and `message`.
[[nodiscard]] Reply error_reply(ErrorCode code, std::string message);

// The answer to a request whose handling ran out of memory, and what is
// written in place of a response that could not be serialised for lack of
// memory (the large one freed first): the tool error "out of memory" for a
// tools/call that names a tool, else the internal error. May itself throw
// std::bad_alloc.
[[nodiscard]] Reply out_of_memory_reply(std::string_view method, const json::Json* params);

// Writes the response of `reply` under `id` as its compact text without
// allocating: {"jsonrpc":"2.0","id":…,"result":…} or
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}, in that order.
void write_response(json::ChunkWriter& out, const json::Json& id, const Reply& reply) noexcept;

// Writes the error response of `id`, `code` and `message` (valid UTF-8)
// without allocating: the answer of last resort when not even a reply can
// be built.
void write_error_response(json::ChunkWriter& out, const json::Json& id, ErrorCode code,
                          std::string_view message) noexcept;
// The same with the id given as its JSON text (from a request line that
// could not be parsed for lack of memory), written as it stands.
void write_error_response(json::ChunkWriter& out, std::string_view id_text, ErrorCode code,
                          std::string_view message) noexcept;

// The tools/list entries ("name", "description", "inputSchema"), built afresh
// from the catalogue on every call.
[[nodiscard]] json::Json mcp_tools();

// The entries for a given catalogue: only "name", "description" and
// "input_schema" of each element are carried over; a catalogue that is not an
// array lists nothing.
[[nodiscard]] json::Json mcp_tool_entries(const json::Json& catalogue);

// The tools/call result for a tool's value: one text content item holding the
// value's compact text, and "isError" true exactly when the value is an
// object with an "error" member (whatever it holds).
[[nodiscard]] json::Json tool_call_result(const json::Json& value);

}  // namespace tarnwick
