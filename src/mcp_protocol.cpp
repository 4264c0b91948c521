/*
 * Answers one JSON-RPC request by its method and gives a Reply that holds either a result or an
 * error code with its message; responses are then written as compact text through a ChunkWriter
 * without allocating. reply_to dispatches ping, initialize, tools/list and tools/call, and
 * tools/call runs the named tool and wraps its value with tool_call_result. When building an
 * answer throws std::bad_alloc, out_of_memory_reply picks the fallback answer. Every error
 * envelope, whether its id is a Json value or raw id text, is written by write_error_envelope.
 */
#include "mcp_protocol.hpp"

#include <charconv>
#include <cstdint>
#include <new>
#include <utility>

#include "commands/ai_tools/catalogue.hpp"
#include "commands/ai_tools/dispatch.hpp"
#include "commands/ai_tools/tool_handler.hpp"
#include "memory/out_of_memory.hpp"

namespace tarnwick {

using json::Json;

namespace {

Json out_of_memory_error() { return tool_error(std::string(memory::kOutOfMemory)); }

Json initialize_result(const Json& params) {
  const Json* requested = json::member(params, "protocolVersion");
  Json result = Json::object();
  // The client's version is echoed only when it is a string; a number such as 5, or no member at
  // all, gives kDefaultProtocolVersion.
  result["protocolVersion"] =
      requested != nullptr && requested->is_string() ? *requested : Json(kDefaultProtocolVersion);
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["serverInfo"] = Json{{"name", kServerName}, {"version", kServerVersion}};
  return result;
}

// The tool a tools/call names, or nullptr when it names none.
const std::string* tool_name(const Json& params) {
  const Json* name = json::member(params, "name");
  // An empty name counts as no name, so "name":"" gets kInvalidParams here. In out_of_memory_reply
  // it gets the internal error, not a tool result.
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) return nullptr;
  return &name->get_ref<const std::string&>();
}

Reply result_reply(Json result) { return {.error = std::nullopt, .result = std::move(result), .message = {}}; }

Reply call_tool(const Json& params, Storage& storage, CommandRunner& runner) {
  const std::string* name = tool_name(params);
  if (name == nullptr) return error_reply(ErrorCode::kInvalidParams, "Missing tool name");
  // The tool reads its arguments in place: nothing is copied before it runs.
  static const Json kNoArguments = Json::object();
  const Json* arguments = json::member(params, "arguments");
  const Json value = run_tool(*name, arguments != nullptr ? *arguments : kNoArguments, storage, runner);
  // A value too large to hold as text gives way to out_of_memory_reply.
  return result_reply(tool_call_result(value));
}

}  // namespace

Reply error_reply(ErrorCode code, std::string message) {
  return {.error = code, .result = nullptr, .message = std::move(message)};
}

Reply reply_to(std::string_view method, const Json* params, Storage& storage, CommandRunner& runner) {
  // Absent params read like params without members.
  static const Json no_params;
  const Json& p = params != nullptr ? *params : no_params;
  if (method == "ping") return result_reply(Json::object());
  if (method == "initialize") return result_reply(initialize_result(p));
  if (method == "tools/list") return result_reply(Json{{"tools", mcp_tools()}});
  if (method == "tools/call") return call_tool(p, storage, runner);
  return error_reply(ErrorCode::kMethodNotFound, "Method not found: " + std::string(method));
}

bool reads_params(std::string_view method) noexcept { return method == "initialize" || method == "tools/call"; }

Json tool_call_result(const Json& value) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = json::dump(value);
  Json result = Json::object();
  result["content"] = Json::array({std::move(content)});
  result["isError"] = value.is_object() && value.contains("error");
  return result;
}

// The one place that tells which answer a request gets for lack of memory:
// a tools/call that names a tool is answered by call_tool with a tool result
// however it ends, and so is its out-of-memory answer.
Reply out_of_memory_reply(std::string_view method, const Json* params) {
  // This uses the same tool_name test as call_tool, so the requests that call_tool answers with a
  // tool result get a tool result here too.
  if (method == "tools/call" && params != nullptr && tool_name(*params) != nullptr) {
    return result_reply(tool_call_result(out_of_memory_error()));
  }
  return error_reply(ErrorCode::kInternalError, std::string(kOutOfMemoryInternalError));
}

namespace {

template <class WriteId>
void write_error_envelope(json::ChunkWriter& out, WriteId write_id, ErrorCode code, std::string_view message) noexcept {
  // 24 bytes hold any int64, whose longest text is 20 characters, so printed.ptr always marks the
  // end of the digits; kParseError, for example, prints as -32700.
  char number[24];
  const auto printed = std::to_chars(number, number + sizeof number, static_cast<std::int64_t>(code));
  out += R"({"jsonrpc":"2.0","id":)";
  // The caller's lambda writes the id, either the dumped Json value or the raw id text.
  write_id();
  out += R"(,"error":{"code":)";
  out.append(number, printed.ptr);
  out += R"(,"message":)";
  json::write_string_to(out, message);
  out += "}}";
}

}  // namespace

void write_error_response(json::ChunkWriter& out, const Json& id, ErrorCode code, std::string_view message) noexcept {
  write_error_envelope(out, [&]() noexcept { json::dump_to(out, id); }, code, message);
}

void write_error_response(json::ChunkWriter& out, std::string_view id_text, ErrorCode code,
                          std::string_view message) noexcept {
  // The id text is copied verbatim, so it must already be well-formed JSON, such as the id text
  // that skim_envelope gives.
  write_error_envelope(out, [&]() noexcept { out += id_text; }, code, message);
}

void write_response(json::ChunkWriter& out, const Json& id, const Reply& reply) noexcept {
  if (reply.error) {
    write_error_response(out, id, *reply.error, reply.message);
    return;
  }
  out += R"({"jsonrpc":"2.0","id":)";
  json::dump_to(out, id);
  out += R"(,"result":)";
  json::dump_to(out, reply.result);
  out.push_back('}');
}

Json mcp_tools() { return mcp_tool_entries(tool_schemas()); }

Json mcp_tool_entries(const Json& catalogue) {
  Json tools = Json::array();
  if (!catalogue.is_array()) return tools;
  for (const Json& entry : catalogue) {
    auto copy = [&](std::string_view key) {
      const Json* found = json::member(entry, key);
      return found != nullptr ? *found : Json(nullptr);
    };
    Json tool = Json::object();
    // A missing name or description becomes null, while a missing input_schema becomes
    // {"type":"object"} below.
    tool["name"] = copy("name");
    tool["description"] = copy("description");
    const Json* schema = json::member(entry, "input_schema");
    tool["inputSchema"] = schema != nullptr ? *schema : Json{{"type", "object"}};
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace tarnwick
