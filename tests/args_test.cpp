/*
 * Tests for the readers that turn a tool call's JSON arguments into typed values: optional and
 * required texts, identifiers, signed and unsigned integers, and the lists of commands, variables
 * and workflow steps. Each test builds an argument object with obj and checks each reader case by
 * case, so the expectations define how readers treat wrong kinds, blank text, out-of-range numbers
 * and dropped list elements. Required readers report failure as an unexpected value holding "{key}
 * is required". Optional readers give nullopt. List readers skip bad elements but keep positions
 * that count them.
 */
#include "commands/ai_tools/args.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using json::Json;

// Builds an object from key/value pairs in the given order; each assignment overwrites, so a
// repeated key keeps its last value.
Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// Arguments that are not an object (array, string, null, number) read as having no keys at all, so
// every reader gives its absent result rather than an error or a throw.
TEST(ArgReaders, NonObjectArgumentsReadAsAbsent) {
  for (const Json& args : {Json::array({1, 2}), Json("commands"), Json(nullptr), Json(7)}) {
    EXPECT_FALSE(opt_str(args, "title")) << args;
    EXPECT_FALSE(required_str(args, "title")) << args;
    EXPECT_FALSE(parse_limit(args)) << args;
    EXPECT_FALSE(parse_cwd(args)) << args;
    EXPECT_FALSE(parse_commands(args)) << args;
    EXPECT_TRUE(parse_variables(args).empty()) << args;
    EXPECT_TRUE(parse_workflow_steps(args).empty()) << args;
  }
}

// An identifier need only be a non-empty string; an unsigned argument only
// an unsigned integer. Anything else is "{key} is required".
TEST(ArgReaders, RequiredIdentifiersAndUnsignedIntegers) {
  // A single space counts as a valid identifier, because only emptiness is rejected; -7, 7.0, null
  // and an array all cover wrong kinds.
  const Json cases[] = {" ", "", 7, -7, 7.0, nullptr, Json::array()};
  for (const Json& value : cases) {
    // The same value goes under both keys so one loop checks both readers.
    const Json args = obj({{"id", value}, {"pid", value}});
    const Required<std::string> id = required_id(args, "id");
    if (value.is_string() && !value.get<std::string>().empty()) {
      EXPECT_EQ(id, value.get<std::string>()) << value;
    } else {
      EXPECT_EQ(id, std::unexpected(std::string("id is required"))) << value;
    }
    const Required<std::uint64_t> pid = required_unsigned(args, "pid");
    // Acceptance follows the value's stored kind, not its numeric worth: 7.0 and -7 must give the
    // error, and so must every non-number.
    if (value.is_number_unsigned()) {
      EXPECT_EQ(pid, value.get<std::uint64_t>()) << value;
    } else {
      EXPECT_EQ(pid, std::unexpected(std::string("pid is required"))) << value;
    }
  }
  // A missing key gives the same message as a value of the wrong kind.
  EXPECT_EQ(required_id(Json::object(), "id").error(), "id is required");
}

// opt_str trims Unicode White_Space and treats an all-blank text as absent. required_str rejects
// the same blank texts but returns an accepted text untrimmed. parse_cwd keeps any string
// verbatim, even blank or empty, and rejects only non-strings.
TEST(ArgReaders, TextArguments) {
  struct Case {
    Json value;
    std::optional<std::string> opt;       // opt_str
    std::optional<std::string> required;  // required_str
    std::optional<std::string> cwd;       // parse_cwd
  } const cases[] = {
      {"  word \t", "word", "  word \t", "  word \t"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80"},  // NBSP, U+3000
      {"   ", std::nullopt, std::nullopt, "   "},
      {"", std::nullopt, std::nullopt, ""},
      {"\xE2\x80\xA8", std::nullopt, std::nullopt, "\xE2\x80\xA8"},  // U+2028 is white space
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is not
      {42, std::nullopt, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt, std::nullopt},
      {Json::array({"a"}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both keys get the value: opt_str and required_str read "k", while parse_cwd reads its fixed
    // key "cwd".
    const Json args = obj({{"k", c.value}, {"cwd", c.value}});
    EXPECT_EQ(opt_str(args, "k"), c.opt) << c.value;
    const Required<std::string> required = required_str(args, "k");
    // Folds the expected-or-error result into an optional, so one comparison covers both outcomes.
    EXPECT_EQ(required ? std::optional(*required) : std::nullopt, c.required) << c.value;
    if (!required) {
      EXPECT_EQ(required.error(), "k is required") << c.value;
    }
    EXPECT_EQ(parse_cwd(args), c.cwd) << c.value;
  }
  EXPECT_FALSE(opt_str(Json::object(), "k"));
}

// parse_limit takes any integer that fits int64, of either kind, while unsigned_arg takes only the
// unsigned kind. Neither takes a float, even 5.0, nor a numeric string or a bool. For example,
// 2^63 is one above INT64_MAX, so only unsigned_arg reads it. INT64_MIN is signed, so only
// parse_limit does.
TEST(ArgReaders, IntegerKinds) {
  struct Case {
    Json value;
    std::optional<std::int64_t> limit;
    std::optional<std::uint64_t> unsigned_value;
  } const cases[] = {
      {Json(5u), 5, 5},  // the reader gives non-negative integers the unsigned kind
      {Json(0u), 0, 0},
      {Json(-3), -3, std::nullopt},
      {Json(5.0), std::nullopt, std::nullopt},
      {Json(2.5), std::nullopt, std::nullopt},
      {Json("42"), std::nullopt, std::nullopt},
      {Json(true), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
      {Json(std::uint64_t{9223372036854775807u}), INT64_MAX, 9223372036854775807u},
      {Json(std::uint64_t{9223372036854775808u}), std::nullopt, 9223372036854775808u},
      {Json(INT64_MIN), INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json args = obj({{"limit", c.value}});
    EXPECT_EQ(parse_limit(args), c.limit) << c.value;
    EXPECT_EQ(unsigned_arg(args, "limit"), c.unsigned_value) << c.value;
  }
}

// No list (a missing key, an object or a string in its place) gives nullopt. An empty array gives
// an engaged, empty vector, so callers can tell "not given" from "given as none".
TEST(ParseCommands, AbsentDiffersFromEmpty) {
  EXPECT_FALSE(parse_commands(Json::object()));
  EXPECT_FALSE(parse_commands(obj({{"commands", Json::object()}})));
  EXPECT_FALSE(parse_commands(obj({{"commands", "ls"}})));
  const auto empty = parse_commands(obj({{"commands", Json::array()}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Non-object elements, and elements whose command_text is blank or not a string, are dropped. Yet
// order_index keeps each survivor's position in the original array, so of five elements only 1 and
// 4 remain. A kept text is not trimmed. An empty shell stays empty, while a blank
// working_directory becomes nullopt.
TEST(ParseCommands, KeepsTextVerbatimAndPositionsCountSkippedElements) {
  const Json args = obj({{"commands", Json::array({
                                          obj({{"command_text", "   "}}),
                                          obj({{"command_text", "  ls -la  "},
                                               {"shell", ""},
                                               {"working_directory", "  "}}),
                                          "echo plain string",
                                          obj({{"command_text", 5}}),
                                          obj({{"command_text", "pwd"},
                                               {"shell", " bash "},
                                               {"working_directory", " /tmp "}}),
                                      })}});
  const auto commands = parse_commands(args);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 2u);
  EXPECT_EQ((*commands)[0].command_text, "  ls -la  ");
  EXPECT_EQ((*commands)[0].shell, "");
  EXPECT_EQ((*commands)[0].working_directory, std::nullopt);
  EXPECT_EQ((*commands)[0].order_index, 1);
  EXPECT_EQ((*commands)[1].command_text, "pwd");
  EXPECT_EQ((*commands)[1].shell, " bash ");
  EXPECT_EQ((*commands)[1].working_directory, " /tmp ");
  EXPECT_EQ((*commands)[1].order_index, 4);
}

// A variable needs a non-blank string name, and the name is trimmed: "  user_name " gives
// "user_name". Label, var_type and default_value stay verbatim. sort_order counts the three
// skipped elements, so the survivors start at 3.
TEST(ParseVariables, ReadsEachFieldByKind) {
  const Json args = obj({{"variables", Json::array({
                                           obj({{"label", "no name"}}),
                                           obj({{"name", 3}}),
                                           obj({{"name", "  "}}),
                                           obj({{"name", "  user_name "},
                                                {"label", " Who "},
                                                {"var_type", ""},
                                                {"default_value", ""},
                                                {"options", Json::array({"a", 1, nullptr, "", "b"})},
                                                {"required", true}}),
                                           obj({{"name", "port"},
                                                {"var_type", nullptr},
                                                {"options", "a,b"},
                                                {"required", "true"}}),
                                           obj({{"name", "n"}, {"options", Json::array()}, {"required", 1}}),
                                       })}});
  const auto vars = parse_variables(args);
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0].name, "user_name");
  EXPECT_EQ(vars[0].label, " Who ");
  EXPECT_EQ(vars[0].var_type, "");
  EXPECT_EQ(vars[0].default_value, "");
  // Non-string options are dropped but empty strings are kept.
  EXPECT_EQ(vars[0].options, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(vars[0].required);
  EXPECT_EQ(vars[0].sort_order, 3);

  EXPECT_EQ(vars[1].name, "port");
  EXPECT_EQ(vars[1].label, std::nullopt);
  // A null var_type falls back to "text", whereas an empty string is kept as given.
  EXPECT_EQ(vars[1].var_type, "text");
  EXPECT_EQ(vars[1].default_value, std::nullopt);
  EXPECT_EQ(vars[1].options, std::nullopt);
  // Only a boolean true sets required; the string "true" and the number 1 leave it false.
  EXPECT_FALSE(vars[1].required);
  EXPECT_EQ(vars[1].sort_order, 4);

  // An empty options array stays an empty list rather than becoming absent.
  EXPECT_EQ(vars[2].options, std::vector<std::string>{});
  EXPECT_FALSE(vars[2].required);
}

// A step needs a string command_text, so the step with only a name is dropped. The survivor's
// order_index of 1 still counts it. A missing name becomes the empty text, and each optional field
// stays nullopt so the store can apply its own defaults.
TEST(ParseWorkflowSteps, MinimalStepLeavesDefaultsToTheStore) {
  const auto steps =
      parse_workflow_steps(obj({{"steps", Json::array({obj({{"name", "x"}}), obj({{"command_text", "make"}})})}}));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "");
  EXPECT_EQ(steps[0].command_text, "make");
  EXPECT_EQ(steps[0].shell, std::nullopt);
  EXPECT_EQ(steps[0].working_directory, std::nullopt);
  EXPECT_EQ(steps[0].on_failure, std::nullopt);
  EXPECT_EQ(steps[0].retry_count, std::nullopt);
  EXPECT_EQ(steps[0].condition, std::nullopt);
  EXPECT_EQ(steps[0].timeout_ms, std::nullopt);
  EXPECT_EQ(steps[0].order_index, 1);
}

// No step field is trimmed or case-folded. "Stop" and space-padded texts arrive as given, and an
// empty shell stays an empty text rather than absent. order_index is 0 for the first element.
TEST(ParseWorkflowSteps, TextsAreVerbatim) {
  const auto steps = parse_workflow_steps(obj({{"steps", Json::array({obj({{"command_text", " make "},
                                                                          {"name", " Build "},
                                                                          {"shell", ""},
                                                                          {"on_failure", "Stop"},
                                                                          {"condition", " always"},
                                                                          {"working_directory", " src "}})})}}));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].command_text, " make ");
  EXPECT_EQ(steps[0].name, " Build ");
  EXPECT_EQ(steps[0].shell, "");
  EXPECT_EQ(steps[0].on_failure, "Stop");
  EXPECT_EQ(steps[0].condition, " always");
  EXPECT_EQ(steps[0].working_directory, " src ");
  EXPECT_EQ(steps[0].order_index, 0);
}

// retry_count takes only integers within int32, and timeout_ms only those within int64. A float or
// a numeric string gives nullopt for both. For example, 4294967297 is 2^32 + 1: a truncated count
// would be 1, but the test demands nullopt while timeout_ms keeps the whole value. 2^63 is beyond
// both ranges.
TEST(ParseWorkflowSteps, NumberKindsOfRetryCountAndTimeout) {
  struct Case {
    Json value;
    std::optional<std::int32_t> retry_count;
    std::optional<std::int64_t> timeout_ms;
  } const cases[] = {
      {Json(3), 3, 3},
      {Json(-5), -5, -5},
      {Json(-1), -1, -1},
      {Json(2.0), std::nullopt, std::nullopt},
      {Json("3"), std::nullopt, std::nullopt},
      {Json(2147483647), 2147483647, 2147483647},
      {Json(-2147483648LL), INT32_MIN, -2147483648LL},
      // Out of the 32-bit range a count is not given, never its low bits.
      {Json(std::uint64_t{4294967297u}), std::nullopt, 4294967297LL},
      {Json(2147483648LL), std::nullopt, 2147483648LL},
      {Json(-2147483649LL), std::nullopt, -2147483649LL},
      {Json(std::uint64_t{9223372036854775808u}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto steps = parse_workflow_steps(
        obj({{"steps", Json::array({obj({{"command_text", "x"}, {"retry_count", c.value}, {"timeout_ms", c.value}})})}}));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].retry_count, c.retry_count) << c.value;
    EXPECT_EQ(steps[0].timeout_ms, c.timeout_ms) << c.value;
  }
}

}  // namespace
}  // namespace tarnwick
