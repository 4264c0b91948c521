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

// Answers one request that carries an id (null included). `params` is null
// when the request has no "params" member. Always gives a response; tool
// failures are successful responses whose "isError" is true. Throws
// std::bad_alloc when the response cannot be built for lack of memory;
// out_of_memory_reply gives the answer then.
[[nodiscard]] json::Json handle_request(json::Json id, std::string_view method, const json::Json* params,
                                        Storage& storage, CommandRunner& runner);
// The same answer without its envelope; throws as handle_request does.
[[nodiscard]] Reply reply_to(std::string_view method, const json::Json* params, Storage& storage,
                             CommandRunner& runner);

// Whether answering `method` reads its params, in handle_request or in
// out_of_memory_reply: for any other method they need not be built, and
// null may be passed instead.
[[nodiscard]] bool reads_params(std::string_view method) noexcept;

[[nodiscard]] json::Json ok_response(json::Json id, json::Json result);
[[nodiscard]] json::Json error_response(json::Json id, ErrorCode code, std::string_view message);

// The answer to a request whose handling ran out of memory, and what is
// written in place of a response that could not be serialised for lack of
// memory (the large one freed first): the tool error "out of memory" for a
// tools/call that names a tool, else the internal error. May itself throw
// std::bad_alloc.
[[nodiscard]] Reply out_of_memory_reply(std::string_view method, const json::Json* params);

// The response of `reply` under `id`, as a value: what ok_response or
// error_response builds.
[[nodiscard]] json::Json response_of(json::Json id, Reply reply);

// Writes the response of `reply` under `id` as its compact text, byte for
// byte what dumping response_of gives, without allocating.
void write_response(json::ChunkWriter& out, const json::Json& id, const Reply& reply) noexcept;

// Writes the error response of `id`, `code` and `message` (valid UTF-8)
// without allocating: the answer of last resort when not even the small
// ones above can be built.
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
