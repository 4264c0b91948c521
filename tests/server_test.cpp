#include "server.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes.hpp"
#include "never.hpp"
#include "server_testing.hpp"

namespace tarnwick::memory {
// Counted by the test binary's operator new (memory/operator_new.cpp).
extern constinit thread_local std::size_t operator_new_calls;
}  // namespace tarnwick::memory

namespace tarnwick {
namespace {

// What the skim told, as a failure message shows it.
std::string told(const SkimmedId& s) {
  switch (s.kind) {
    case SkimmedId::Kind::kUnsure: return "unsure";
    case SkimmedId::Kind::kNotification: return "notification";
    case SkimmedId::Kind::kId: return "id " + std::string(s.text);
  }
  return "?";
}

constexpr SkimmedId kUnsure{};
constexpr SkimmedId kNotification{.kind = SkimmedId::Kind::kNotification, .text = {}};
constexpr SkimmedId id(std::string_view text) { return {.kind = SkimmedId::Kind::kId, .text = text}; }

// The id of a line whose value could not be built, when the line certainly
// is one JSON object whose id the reader would take; a notification when it
// certainly is one without.
TEST(SkimRequestId, FindsTheTopLevelIdOnlyWhenSure) {
  struct Case {
    std::string_view line;
    SkimmedId skimmed;
  } const cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", id("7")},
      {R"( { "method" : "x" , "id" : "a\"b}\u00e9" , "params":{"id":1} } )", id(R"("a\"b}\u00e9")")},
      {R"({"id":null,"method":"ping"})", id("null")},
      {R"({"id":-1.5e3})", id("-1.5e3")},
      {R"({"id":1,"params":[{"id":2}],"id":3})", id("3")},  // a repeated id: the last, as the reader keeps it
      {R"({"id":true})", kUnsure},
      {R"({"id":[1]})", kUnsure},
      {R"({"id":1,"id":{}})", kUnsure},
      {R"({"id":{},"id":1})", id("1")},
      // Keys decode as the reader decodes them.
      {R"({"\u0069d":1})", id("1")},
      {R"({"jsonrpc":"2.0","id":1,"\u0069d":2,"method":"ping"})", id("2")},
      {R"({"\u0069d":2,"id":1})", id("1")},
      {R"({"i\u0064":"x"})", id(R"("x")")},
      {R"({"\u0069\u0064":3})", id("3")},
      {R"({"id":1,"\u0069d":{"a":1}})", kUnsure},
      {R"({"id":1,"\u0069d":[]})", kUnsure},
      {R"({"\u0049d":1,"method":"ping"})", kNotification},  // "Id"
      {R"({"\u0069x":1})", kNotification},
      {R"({"id\u0000":1})", kNotification},
      {R"({"i\/d":1})", kNotification},
      {R"({"\/id":1})", kNotification},
      {R"({"\ud869\ude9d":1})", kNotification},  // U+2A69D: its halves are no letters
      {R"({"\ud800\u0069d":1})", kUnsure},       // a lone surrogate: no key at all
      {R"({"\u006":1})", kUnsure},
      {R"({"\u00i9d":1})", kUnsure},
      {R"({"i\d":1})", kUnsure},
      {R"({"idd":1,"i":2,"":3})", kNotification},
      // A notification: one whole object with no id.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kNotification},
      {R"({"params":{"id":1},"method":"ping"})", kNotification},
      {R"({})", kNotification},
      {R"({"method":"ping")", kUnsure},
      {R"({"method":"ping","p":1e400})", kUnsure},
      {R"({"id":1e400})", kUnsure},  // out of the double range
      // Numbers the reader takes, however long: the skim is the reader's.
      {R"({"id":1,"p":1e300})", id("1")},
      {R"({"id":1e-400,"p":0e99999999999})", id("1e-400")},
      {R"({"id":1,"pad":1e999})", kUnsure},
      {R"({"id":1,"method":"ping")", kUnsure},  // not whole
      {R"({"id":1}x)", kUnsure},
      {R"({"id":1,})", kUnsure},
      {R"({"id":01})", kUnsure},
      {R"({"id":"\ud800"})", kUnsure},  // a lone surrogate
      {R"({"id":"\ud800\udc00"})", id(R"("\ud800\udc00")")},
      {R"({"id":"tab	here"})", kUnsure},
      {R"({"id":"a\x"})", kUnsure},
      {R"([{"id":1}])", kUnsure},
      {R"({"id":1,"p":tru})", kUnsure},
      {"", kUnsure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(told(skim_request_id(c.line)), told(c.skimmed)) << c.line;
    // Whatever the skim is sure of, the reader reads so.
    if (c.skimmed == kUnsure) continue;
    const std::expected<json::Json, std::string> message = json::parse(c.line);
    ASSERT_TRUE(message.has_value()) << c.line;
    const json::Json* read_id = json::member(*message, "id");
    if (c.skimmed == kNotification) {
      EXPECT_EQ(read_id, nullptr) << c.line;
    } else {
      ASSERT_NE(read_id, nullptr) << c.line;
      EXPECT_EQ(json::parse(c.skimmed.text), *read_id) << c.line;
    }
  }

  // A digit run far past the double's precision still costs no allocation.
  const std::string long_number = R"({"id":)" + std::string(5000, '7') + R"(.5e-4990,"method":"ping"})";
  const std::size_t before = memory::operator_new_calls;
  const SkimmedId skimmed = skim_request_id(long_number);
  EXPECT_EQ(memory::operator_new_calls - before, 0u);
  EXPECT_EQ(skimmed.kind, SkimmedId::Kind::kId);
  EXPECT_TRUE(json::parse(skimmed.text).has_value());

  // The reader's depth limit holds for the skim too.
  const auto nested = [](int levels) {
    return R"({"id":1,"p":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  EXPECT_EQ(told(skim_request_id(nested(127))), "id 1");
  EXPECT_FALSE(json::parse(nested(128)).has_value());
  EXPECT_EQ(told(skim_request_id(nested(128))), "unsure");
}

// What the loop writes for `input`, served whole from a pipe.
std::string served(std::string_view input, Storage& storage, CommandRunner& runner) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return "no pipe";
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  serve(in[0], out[1], storage, runner);
  ::close(in[0]);
  ::close(out[1]);
  std::string written;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  return written;
}

std::expected<json::Json, std::string> refuse_params(std::string_view) {
  return std::unexpected("refused by the test at line 1 column 1");
}

// Params that the envelope's read took and the full reader refuses (which
// only a seam can bring about): the request is not acted on, in a release
// build as in a debug one, and the line gets the parse error of a line the
// envelope's read refuses. The loop goes on.
TEST(ServeLine, ParamsTheFullReaderRefusesAreAParseErrorAndNothingRuns) {
  if (!testing::kHasSeams) GTEST_SKIP() << "needs a seam, which a release build does not have";
  testing::FakeStorage storage;
  testing::FakeRunner runner;
  const std::string input =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"echo hi"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"ping"})"
      "\n";
  testing::set_params_reader(refuse_params);
  testing::g_take_release_paths = true;
  const std::string written = served(input, storage, runner);
  testing::g_take_release_paths = false;
  EXPECT_EQ(
      written,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: refused by the test at line 1 column 1"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"result":{}})"
      "\n");
  EXPECT_TRUE(runner.runs.empty());
  // A debug build stops there first.
  EXPECT_DEBUG_DEATH((void)served(input, storage, runner), "never: .*!parsed");
  testing::set_params_reader(nullptr);
}

}  // namespace
}  // namespace tarnwick
