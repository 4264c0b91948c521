// The line protocol of the binary: which lines get which answer, id echoing,
// the four methods and the JSON-RPC errors, output framing and the end of
// the loop.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "mcp_protocol.hpp"
#include "system/proc.hpp"

namespace tarnwick::e2e {
namespace {

struct Exchange {
  std::string line;      // sent, followed by "\n"
  std::string response;  // the whole answer line, or empty for no answer
};

// Sends every line, ends the input and checks that standard output holds
// exactly the expected answers, in order, and that the server ended with 0.
void expect_exchanges(const std::vector<Exchange>& exchanges) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  std::string expected;
  for (const auto& e : exchanges) {
    server.send(e.line);
    if (!e.response.empty()) {
      auto got = server.read_line();
      EXPECT_EQ(got.value_or("(none)"), e.response) << "for the line " << testing::PrintToString(e.line);
    }
  }
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.pending_stdout(), "") << "answers to lines that get none";
}

std::string parse_error(std::string_view reader_message) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )" + std::string(reader_message) +
         R"("}})";
}

TEST(Lines, WhichLinesGetWhichAnswer) {
  const std::string ping3 = R"({"jsonrpc":"2.0","id":3,"result":{}})";
  expect_exchanges({
      {"", ""},
      {" \t \xC2\xA0\xE3\x80\x80", ""},
      {"{", parse_error("EOF while parsing an object at line 1 column 1")},
      {"x", parse_error("expected value at line 1 column 1")},
      {"  x  ", parse_error("expected value at line 1 column 1")},
      {std::string(128, '['), parse_error("recursion limit exceeded at line 1 column 128")},
      {std::string(127, '[') + std::string(127, ']'), ""},
      // Not objects: batches, scalars.
      {"[]", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", ""},
      {"5", ""},
      {"null", ""},
      {R"("ping")", ""},
      // Notifications.
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      // A response sent back by a client has an id and no method.
      {R"({"jsonrpc":"2.0","id":"r1","result":{}})",
       R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found: "}})"},
      // "jsonrpc" is never looked at.
      {R"({"id":3,"method":"ping","jsonrpc":"1.0"})", ping3},
      {R"({"id":3,"method":"ping"})", ping3},
      // Line endings and white space around and inside the message.
      {R"({"id":3,"method":"ping"})"
       "\r",
       ping3},
      {"{\"id\":3,\r\"method\":\"ping\"}", ping3},
      {"\xC2\xA0{ \"id\" : 3 , \"method\" : \"ping\" }\xE3\x80\x80\xC2\x85", ping3},
  });
}

TEST(Lines, OutputIsCompactAndEscapesOnlyWhatItMust) {
  expect_exchanges({
      {R"({"id":5,"method":"p\u00efng/\u2028\u0001\u001f\u007f\t\"\\"})",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
       "p\xC3\xAFng/\xE2\x80\xA8\\u0001\\u001f\x7f\\t\\\"\\\\\"}}"},
  });
}

// Answers are serialised in storage kept from one to the next: each comes
// out whole and alone, after a longer one, an error, or one past what is kept.
TEST(Lines, EachAnswerIsWholeWhateverCameBefore) {
  const std::string method(70000, 'm');
  const std::string id = "\"" + std::string(70000, 'i') + "\"";
  expect_exchanges({
      {R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":2,"method":")" + method + "\"}",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: )" + method + "\"}}"},
      {R"({"id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"id":4,"method":"x"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"{", parse_error("EOF while parsing an object at line 1 column 1")},
      {R"({"id":)" + id + R"(,"method":"ping"})", R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"},
      {R"({"id":5,"method":"ping"})", R"({"jsonrpc":"2.0","id":5,"result":{}})"},
  });
}

TEST(Lines, IdsAreEchoedUnchanged) {
  struct Case {
    std::string sent;
    std::string echoed;
  } const cases[] = {
      {"0", "0"},
      {"7", "7"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.50", "1.5"},
      {"-0.25", "-0.25"},
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("\u00e9\"")", "\"\xC3\xA9\\\"\""},
      {"true", "true"},
      {"null", "null"},
      {R"([1,"a",{}])", R"([1,"a",{}])"},
      {R"({"k":[],"a":1})", R"({"k":[],"a":1})"},
  };
  std::vector<Exchange> exchanges;
  for (const auto& c : cases) {
    exchanges.push_back({R"({"jsonrpc":"2.0","id":)" + c.sent + R"(,"method":"ping"})",
                         R"({"jsonrpc":"2.0","id":)" + c.echoed + R"(,"result":{}})"});
  }
  expect_exchanges(exchanges);
}

TEST(Methods, AnswersAndErrors) {
  auto request = [](std::string_view rest) { return R"({"jsonrpc":"2.0","id":1,)" + std::string(rest) + "}"; };
  auto ok = [](std::string_view result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}"; };
  auto error = [](int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + R"("}})";
  };
  auto initialized = [&](std::string_view version) {
    return ok(R"({"protocolVersion":")" + std::string(version) +
              R"(","capabilities":{"tools":{}},"serverInfo":{"name":"tarnwick","version":"2.4.0"}})");
  };
  const std::string missing_name = error(-32602, "Missing tool name");
  expect_exchanges({
      {request(R"("method":"ping")"), ok("{}")},
      {request(R"("method":"ping","params":[1,2])"), ok("{}")},
      {request(R"("method":"ping","params":"x")"), ok("{}")},
      {request(R"("method":"initialize")"), initialized("2024-11-05")},
      {request(R"("method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}})"),
       initialized("2025-03-26")},
      {request(R"("method":"initialize","params":{"protocolVersion":"any text"})"), initialized("any text")},
      {request(R"("method":"initialize","params":{"protocolVersion":""})"), initialized("")},
      {request(R"("method":"initialize","params":{"protocolVersion":20241105})"), initialized("2024-11-05")},
      {request(R"("method":"initialize","params":{"protocolVersion":null})"), initialized("2024-11-05")},
      {request(R"("method":"initialize","params":["2025-03-26"])"), initialized("2024-11-05")},
      {request(R"("method":"Ping")"), error(-32601, "Method not found: Ping")},
      {request(R"("method":"ping ")"), error(-32601, "Method not found: ping ")},
      {request(R"("method":"")"), error(-32601, "Method not found: ")},
      {request(R"("method":5)"), error(-32601, "Method not found: ")},
      {request(R"("method":"notifications/initialized")"),
       error(-32601, "Method not found: notifications/initialized")},
      {request(R"("method":"tools/call")"), missing_name},
      {request(R"("method":"tools/call","params":{"name":""})"), missing_name},
      {request(R"("method":"tools/call","params":{"name":5,"arguments":{}})"), missing_name},
      {request(R"("method":"tools/call","params":{"arguments":{}})"), missing_name},
      {request(R"("method":"tools/call","params":["run_command"])"), missing_name},
      {request(R"("method":"tools/call","params":null)"), missing_name},
      // The name is not trimmed: spaces name an unknown tool.
      {request(R"("method":"tools/call","params":{"name":"  "})"),
       ok(R"({"content":[{"type":"text","text":"{\"error\":\"unknown tool:   \"}"}],"isError":true})")},
      {request(R"("method":"tools/call","params":{"name":"nope","arguments":[1,2]})"),
       ok(R"({"content":[{"type":"text","text":"{\"error\":\"unknown tool: nope\"}"}],"isError":true})")},
  });
}

TEST(Methods, ToolsListIsTheCatalogue) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  Json response = server.request("tools/list", nullptr);
  ASSERT_TRUE(response.contains("result")) << response.dump();
  // Compare with an independent reading of the in-process list.
  EXPECT_EQ(response["result"], Json({{"tools", parse_line(json::dump(mcp_tools()))}}));
  const Json& tools = response["result"]["tools"];
  ASSERT_EQ(tools.size(), 18u);
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    ASSERT_TRUE(tool.is_object());
    EXPECT_EQ(tool.size(), 3u) << tool.dump();
    EXPECT_TRUE(tool["inputSchema"].is_object()) << tool.dump();
    names.push_back(tool.value("name", ""));
  }
  EXPECT_EQ(names.front(), "search_recipes");
  for (const char* name : {"run_command", "check_command_safety", "list_active_ports", "run_workflow"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(server.wait(), 0);
}

// Once it has read a line that is not UTF-8 the server stops reading, even
// though valid requests follow.
TEST(EndOfLoop, InvalidUtf8EndsTheServerQuietly) {
  for (std::string bad : {"\xFF", R"({"id":2,"method":"p)" "\xC3" R"(ng"})", "\xC0\xAF", "\xED\xA0\x80"}) {
    TempDir dir;
    Server server = Server::on_database(create_database(dir.path()));
    server.send(R"({"id":1,"method":"ping"})");
    server.send(bad);
    server.send(R"({"id":3,"method":"ping"})");
    EXPECT_EQ(server.wait(), 0) << testing::PrintToString(bad);
    EXPECT_EQ(server.pending_stdout(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n") << testing::PrintToString(bad);
  }
}

TEST(EndOfLoop, EmptyInputWritesNothing) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.pending_stdout(), "");
  EXPECT_EQ(server.stderr_text(), "tarnwick_mcp 2.4.0 ready (db: " + (dir / "tarnwick.db").string() + ")\n");
}

TEST(EndOfLoop, LastLineWithoutLineFeedIsServed) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  server.send_raw(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(server.pending_stdout(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// A client that stops reading must not stop the server: it goes on taking
// its input (far more than a pipe holds) and ends normally at its end.
TEST(EndOfLoop, ClosedStandardOutputDoesNotStopTheServer) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  server.close_stdout();
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  EXPECT_TRUE(server.send_raw(lines));
  EXPECT_EQ(server.wait(), 0);
}

// Some hosts hand over non-blocking pipes: having to wait for input or for
// room in the output must neither end the server nor lose a response.
TEST(EndOfLoop, NonBlockingPipesAreWaitedFor) {
  TempDir dir;
  Server server(ServerOptions{.args = {create_database(dir.path()).string()}, .env = {}, .cwd = {},
                              .nonblocking_pipes = true});
  ASSERT_TRUE(server.wait_until_ready());
  std::this_thread::sleep_for(20ms);  // the server finds no input at first
  EXPECT_EQ(server.request("ping").dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += R"({"id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
  ASSERT_TRUE(server.send_raw(lines));
  std::this_thread::sleep_for(100ms);  // no reading: the server's output pipe fills up
  EXPECT_EQ(server.wait(), 0);
  std::size_t answers = 0;
  for (char c : server.pending_stdout()) answers += c == '\n';
  EXPECT_EQ(answers, 200u);
}

// An idle server on a non-blocking input waits for it rather than asking it
// again and again, before any command and after one (when it knows it has no
// child again). A spinning server is runnable whenever it is looked at, busy
// machine or not; a waiting one sleeps, and spends next to no processor time.
TEST(EndOfLoop, AnIdleServerOnANonBlockingInputSleeps) {
  TempDir dir;
  Server server(ServerOptions{.args = {create_database(dir.path()).string()}, .env = {}, .cwd = {},
                              .nonblocking_pipes = true});
  ASSERT_TRUE(server.wait_until_ready());
  const auto processor_ticks = [&] {
    const std::optional<ProcessStat> stat = stat_of(server.pid());
    return stat ? stat->utime + stat->stime : 0;
  };
  const auto expect_idle = [&](const char* when) {
    const unsigned long long before = processor_ticks();
    int runnable = 0;
    constexpr int kLooks = 100;
    for (int i = 0; i < kLooks; ++i) {
      std::this_thread::sleep_for(10ms);
      const std::optional<ProcessEntry> now = process_entry(server.pid());
      runnable += now && now->state == 'R';
    }
    // A look may meet it on its way into the wait; one that spins is met
    // runnable nearly every time.
    EXPECT_LT(runnable, kLooks / 10) << when;
    EXPECT_LE(double(processor_ticks() - before) / ::sysconf(_SC_CLK_TCK), 0.1) << when;
  };
  EXPECT_EQ(server.request("initialize").dump().substr(0, 30), R"({"jsonrpc":"2.0","id":1,"resul)");
  expect_idle("before any command");
  EXPECT_EQ(server.call_tool("run_command", {{"command", "true"}}).value["exit_code"], 0);
  // Its shell is reaped by the time the next request is answered.
  EXPECT_EQ(server.request("ping").dump(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  expect_idle("after a command");
  EXPECT_EQ(server.wait(), 0);
}

TEST(EndOfLoop, LongLinesAndManyLinesInOneWrite) {
  TempDir dir;
  Server server = Server::on_database(create_database(dir.path()));
  std::string input = R"({"id":"long","method":"ping","params":{"pad":")" + std::string(300000, 'p') + "\"}}\n";
  for (int i = 0; i < 3000; ++i) input += R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})" "\r\n";
  ASSERT_TRUE(server.send_raw(input));
  EXPECT_EQ(server.read_line().value_or(""), R"({"jsonrpc":"2.0","id":"long","result":{}})");
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(server.read_line().value_or(""), R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
  }
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace tarnwick::e2e
