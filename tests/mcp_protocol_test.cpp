#include "mcp_protocol.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using json::Json;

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
    expected["content"] = Json::array({Json{{"type", "text"}, {"text", json::dump(value)}}});
    expected["isError"] = c.is_error;
    EXPECT_EQ(json::dump(tool_call_result(value)), json::dump(expected)) << c.value;
  }
}

}  // namespace
}  // namespace tarnwick
