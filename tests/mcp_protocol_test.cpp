/*
 * Checks how MCP replies are shaped. Tool catalogue entries become MCP tool entries, and tool
 * values become text results with an isError flag. Replies written straight into a
 * json::ChunkWriter must read exactly like envelopes built as Json values and dumped.
 * Out-of-memory answers are also checked: they must take the tool-result form exactly where
 * reply_to would give one. Each writer test collects the written pieces into a string through
 * collect, then compares that string with json::dump of the expected envelope.
 */
#include "mcp_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fakes.hpp"

namespace tarnwick {
namespace {

using json::Json;

// Each entry keeps only name, description and input_schema, with the last renamed to inputSchema.
// A missing name or description becomes null. A missing schema becomes {"type":"object"}, but an
// explicit null schema stays null. A non-object entry such as 7 still yields an entry, and unknown
// members like "extra" are dropped. Input that is not an array, such as an object or null, gives
// an empty array.
TEST(McpToolEntries, CopiesTheThreeMembersOfEachEntry) {
  Json catalogue = Json::parse(R"([
    {"name":"a","description":"first","input_schema":{"type":"object","properties":{}},"extra":1},
    {"description":"no name"},
    {"name":"c","description":"null schema","input_schema":null},
    7
  ])");
  Json expected = Json::parse(R"([
    {"name":"a","description":"first","inputSchema":{"type":"object","properties":{}}},
    {"name":null,"description":"no name","inputSchema":{"type":"object"}},
    {"name":"c","description":"null schema","inputSchema":null},
    {"name":null,"description":null,"inputSchema":{"type":"object"}}
  ])");
  EXPECT_EQ(json::dump(mcp_tool_entries(catalogue)), json::dump(expected));
  EXPECT_EQ(mcp_tool_entries(Json::object()), Json::array());
  EXPECT_EQ(mcp_tool_entries(nullptr), Json::array());
}

// Only the presence of "error" matters, so even null or false counts. An array holding such an
// object, a bare string or null is never an error.
TEST(ToolCallResult, IsErrorExactlyWhenAnObjectHasAnErrorMember) {
  struct Case {
    const char* value;
    bool is_error;
  } const cases[] = {
      {R"({"error":"unknown tool: nope"})", true},
      {R"({"error":null})", true},
      {R"({"error":false})", true},
      {R"({"exit_code":0,"stdout":"","stderr":"","error_count":1})", false},
      {R"([{"error":"in an array"}])", false},
      {R"("error")", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.value);
    Json expected = Json::object();
    // The one content item carries the compact dump of the whole value as its text, so the tool's
    // value reaches the client unchanged.
    expected["content"] = Json::array({Json{{"type", "text"}, {"text", json::dump(value)}}});
    expected["isError"] = c.is_error;
    EXPECT_EQ(json::dump(tool_call_result(value)), json::dump(expected)) << c.value;
  }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The ChunkWriter sink: into is the std::string given to the writer, and each piece is appended in
// the order it arrives.
void collect(void* into, std::string_view piece) noexcept { static_cast<std::string*>(into)->append(piece); }

// The envelope of an answer built as a value, the full way: what the text
// the loop writes must dump to.
Json error_envelope(const Json& id, ErrorCode code, std::string_view message) {
  // The code is cast to std::int64_t so it dumps as an integer.
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", Json{{"code", static_cast<std::int64_t>(code)}, {"message", message}}}};
}
// A reply with an error gives the error envelope with its message, and its result is ignored.
// Otherwise the result goes under "result".
Json envelope_of(const Json& id, const Reply& reply) {
  if (reply.error) return error_envelope(id, *reply.error, reply.message);
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", reply.result}};
}

// The ids cover every JSON kind: null, positive and negative integers, a double, a string needing
// escapes, a 700-character string, an array and an object. The written id must therefore match
// what dump gives for each.
const Json kIds[] = {Json(nullptr),   Json(7),        Json(-3),     Json(2.5),
                     Json("req\"1\n"), Json(std::string(700, 'i')), Json::array({1, "a"}), Json{{"k", true}}};

// The answer of last resort reads exactly like the error envelope, whatever
// kind the id is.
TEST(LastResortAnswer, ReadsLikeTheErrorEnvelope) {
  for (const Json& id : kIds) {
    std::string written;
    {
      json::ChunkWriter out(collect, &written);
      write_error_response(out, id, ErrorCode::kInternalError, kOutOfMemoryInternalError);
    }
    EXPECT_EQ(written, json::dump(error_envelope(id, ErrorCode::kInternalError, kOutOfMemoryInternalError)));
  }
}

// The loop writes each reply under its id without building the envelope:
// the text must be what the envelope's value dumps to.
TEST(WrittenResponse, ReadsLikeTheEnvelopeBuilt) {
  // Results exercise escaping (non-ASCII, U+2028, a control character, a quote), a 2000-character
  // value, and number forms such as -0.0 and 1.0 that must print as dump prints them. The error
  // replies carry messages that need escaping.
  const Reply replies[] = {
      {.error = std::nullopt, .result = Json::object(), .message = {}},
      {.error = std::nullopt, .result = Json{{"text", "\xC3\xA9\u2028\x01\""}, {"n", 1.5}}, .message = {}},
      {.error = std::nullopt, .result = Json(std::string(2000, 'r')), .message = {}},
      {.error = std::nullopt, .result = Json{{"z", -0.0}, {"one", 1.0}}, .message = {}},
      {.error = ErrorCode::kMethodNotFound, .result = nullptr, .message = "Method not found: p\xC3\xAFng\t\\"},
      {.error = ErrorCode::kInternalError, .result = nullptr, .message = std::string(kOutOfMemoryInternalError)},
  };
  for (const Json& id : kIds) {
    for (const Reply& reply : replies) {
      std::string written;
      {
        json::ChunkWriter out(collect, &written);
        write_response(out, id, reply);
      }
      EXPECT_EQ(written, json::dump(envelope_of(id, reply))) << json::dump(id);
    }
  }
}

// A tools/call that names a tool gives way to the tool error; anything else,
// a tools/call without a usable name included, to the internal error.
TEST(OutOfMemoryAnswers, ToolCallsGetTheToolErrorAndTheRestTheInternalError) {
  // A successful reply whose result is the tool form of {"error":"out of memory"}, so isError is
  // true.
  const std::string tool_error = json::dump(envelope_of(
      5, {.error = std::nullopt, .result = tool_call_result(Json{{"error", "out of memory"}}), .message = {}}));
  const std::string internal = json::dump(error_envelope(5, ErrorCode::kInternalError, "Internal error: out of memory"));
  const Json named = Json{{"name", "search_recipes"}};
  // An empty name is not a usable one.
  const Json unnamed = Json{{"name", ""}};
  const auto answer = [](std::string_view method, const Json* params) {
    return json::dump(envelope_of(5, out_of_memory_reply(method, params)));
  };
  EXPECT_EQ(answer("tools/call", &named), tool_error);
  EXPECT_EQ(answer("tools/call", &unnamed), internal);
  EXPECT_EQ(answer("tools/call", nullptr), internal);
  EXPECT_EQ(answer("ping", nullptr), internal);
}

// The out-of-memory answer also stands in for a response too large to
// write, so it is a tool result exactly where the response would be one.
TEST(OutOfMemoryAnswers, AreToolResultsExactlyWhereTheResponsesAre) {
  struct Case {
    std::string_view method;
    std::optional<Json> params;
  } const cases[] = {
      {"tools/call", Json{{"name", "search_recipes"}, {"arguments", {{"query", "x"}}}}},
      {"tools/call", Json{{"name", "nope"}}},
      {"tools/call", Json{{"name", ""}}},
      {"tools/call", Json{{"name", 7}}},
      {"tools/call", Json::array({"search_recipes"})},
      {"tools/call", std::nullopt},
      {"tools/list", std::nullopt},
      {"initialize", Json{{"protocolVersion", "2025-03-26"}}},
      {"ping", Json{{"name", "search_recipes"}}},
      {"", Json{{"name", "search_recipes"}}},
  };
  // A reply counts as a tool result when it has no error and its result has a "content" member.
  const auto is_tool_result = [](const Reply& reply) {
    return !reply.error && json::member(reply.result, "content") != nullptr;
  };
  for (const Case& c : cases) {
    tarnwick::testing::FakeStorage storage;
    tarnwick::testing::FakeRunner runner;
    // Absent params pass as a null pointer, which reply_to and out_of_memory_reply both accept.
    const Json* params = c.params ? &*c.params : nullptr;
    // Fresh fakes for each case keep one call from seeing what an earlier one left.
    const Reply reply = reply_to(c.method, params, storage, runner);
    EXPECT_EQ(is_tool_result(out_of_memory_reply(c.method, params)), is_tool_result(reply))
        << c.method << " " << (c.params ? c.params->dump() : "(none)");
  }
}

}  // namespace
}  // namespace tarnwick
