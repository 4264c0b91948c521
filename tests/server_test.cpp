#include "server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

// The id of a line whose value could not be built, when the line certainly
// is one JSON object whose id the reader would take.
TEST(SkimRequestId, FindsTheTopLevelIdOnlyWhenSure) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> id;
  } const cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "7"},
      {R"( { "method" : "x" , "id" : "a\"b}\u00e9" , "params":{"id":1} } )", R"("a\"b}\u00e9")"},
      {R"({"id":null,"method":"ping"})", "null"},
      {R"({"id":-1.5e3})", "-1.5e3"},
      {R"({"id":1,"params":[{"id":2}],"id":3})", "3"},  // a repeated id: the last, as the reader keeps it
      {R"({"params":{"id":1},"method":"ping"})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"id":[1]})", std::nullopt},
      {R"({"id":1,"id":{}})", std::nullopt},
      {R"({"\u0069d":1})", std::nullopt},  // an escaped key: unsure
      {R"({"id":1e400})", std::nullopt},    // out of the double range
      {R"({"id":1,"pad":1e999})", std::nullopt},
      {R"({"id":1,"method":"ping")", std::nullopt},  // not whole
      {R"({"id":1}x)", std::nullopt},
      {R"({"id":1,})", std::nullopt},
      {R"({"id":01})", std::nullopt},
      {R"({"id":"\ud800"})", std::nullopt},  // a lone surrogate
      {R"({"id":"\ud800\udc00"})", R"("\ud800\udc00")"},
      {R"({"id":"tab	here"})", std::nullopt},
      {R"({"id":"a\x"})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":1,"p":tru})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(skim_request_id(c.line), c.id) << c.line;

  // The reader's depth limit holds for the skim too.
  const auto nested = [](int levels) {
    return R"({"id":1,"p":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  EXPECT_EQ(skim_request_id(nested(127)), "1");
  EXPECT_FALSE(json::parse(nested(128)).has_value());
  EXPECT_EQ(skim_request_id(nested(128)), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
