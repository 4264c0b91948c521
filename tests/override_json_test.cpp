/*
 * Checks the JSON text used for overridden recipe commands and variables. The writer gives compact
 * arrays of objects with every key in declared order, and null for unset optional fields. The
 * reader takes either objects with keys in any order, with unknown keys ignored, or positional
 * arrays with a fixed field count. The first broken rule fails the whole list, with a message
 * naming the field and the 0-based element. Text that is not valid JSON fails inside the JSON
 * reader, whose message passes through. Lists that are written and then read back compare equal,
 * in their original order.
 */
#include "db/override_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

// recipe_id "r1" and shell "bash" are fixed, so the cases vary only the id, text, directory and
// order_index, which may be negative.
RecipeCommand command(std::string id, std::string text, std::optional<std::string> cwd, std::int32_t order) {
  RecipeCommand c;
  c.id = std::move(id);
  c.recipe_id = "r1";
  c.command_text = std::move(text);
  c.shell = "bash";
  c.working_directory = std::move(cwd);
  c.order_index = order;
  return c;
}

TEST(OverrideJson, WriterGivesCompactObjectsWithEveryKeyInDeclaredOrder) {
  const std::vector<RecipeCommand> commands = {command("c1", "echo \"hi\"\t\\ /é\x01", std::nullopt, 2),
                                               command("c2", "ls", "/tmp", -1)};
  EXPECT_EQ(write_override_commands(commands),
            R"([{"id":"c1","recipe_id":"r1","command_text":"echo \"hi\"\t\\ /é\u0001","shell":"bash",)"
            R"("working_directory":null,"order_index":2},)"
            R"({"id":"c2","recipe_id":"r1","command_text":"ls","shell":"bash","working_directory":"/tmp",)"
            R"("order_index":-1}])");

  RecipeVariable v;
  v.id = "v1";
  v.recipe_id = "r1";
  v.name = "host";
  v.var_type = "select";
  // options is itself a string holding JSON text. The writer writes it as an escaped string, not
  // as a nested array.
  v.options = R"(["a","b"])";
  v.required = true;
  v.sort_order = 3;
  // Unset label and default_value are written as null, not left out.
  EXPECT_EQ(write_override_variables({v}),
            R"([{"id":"v1","recipe_id":"r1","name":"host","label":null,"var_type":"select",)"
            R"("default_value":null,"options":"[\"a\",\"b\"]","required":true,"sort_order":3}])");
  EXPECT_EQ(write_override_commands({}), "[]");
  // options_text builds that JSON array text from plain strings, escaping each one. An empty list
  // gives "[]".
  EXPECT_EQ(options_text({"a", "b \"q\""}), R"(["a","b \"q\""])");
  EXPECT_EQ(options_text({}), "[]");
}

TEST(OverrideJson, WrittenListsReadBackEqualInTheirOrder) {
  // The order_index values are out of sequence, 9 then 1. Reading keeps the list order and does
  // not sort.
  const std::vector<RecipeCommand> commands = {command("c1", "third", std::nullopt, 9),
                                               command("c2", "first", "/srv", 1)};
  auto read = read_override_commands(write_override_commands(commands));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, commands);

  RecipeVariable v;
  v.id = "v1";
  v.recipe_id = "r1";
  v.name = "name";
  v.label = "Label";
  v.var_type = "text";
  v.default_value = "";
  // options need not be valid JSON, since it travels as an opaque string. An empty default_value
  // stays distinct from null.
  v.options = "not json at all";
  v.required = false;
  v.sort_order = -7;
  // Two equal variables both come back, because duplicates are not rejected.
  auto vars = read_override_variables(write_override_variables({v, v}));
  ASSERT_TRUE(vars) << vars.error();
  EXPECT_EQ(*vars, (std::vector<RecipeVariable>{v, v}));
}

TEST(OverrideJson, ReaderAcceptsTheFormsTheApplicationMayWrite) {
  // Keys in any order, unknown keys ignored whatever they hold, optional keys
  // missing, the positional form, white space around tokens.
  auto read = read_override_commands(
      " [ {\"order_index\": 4, \"shell\": \"sh\", \"extra\": {\"deep\": [1, {\"x\": null}]},"
      " \"command_text\": \"a\", \"recipe_id\": \"r\", \"id\": \"1\"},\n"
      "   [\"2\", \"r\", \"b\", \"zsh\", null, 0], [\"3\", \"r\", \"c\", \"sh\", \"/w\", 2147483647] ]\r\n");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  // The positional form follows the RecipeCommand field order: id, recipe_id, command_text, shell,
  // working_directory, order_index. A missing working_directory reads as nullopt.
  EXPECT_EQ((*read)[0], (RecipeCommand{"1", "r", "a", "sh", std::nullopt, 4}));
  EXPECT_EQ((*read)[1], (RecipeCommand{"2", "r", "b", "zsh", std::nullopt, 0}));
  EXPECT_EQ((*read)[2], (RecipeCommand{"3", "r", "c", "sh", "/w", 2147483647}));

  // Variables have 9 positional fields: id, recipe_id, name, label, var_type, default_value,
  // options, required, sort_order. -2147483648, the smallest 32-bit value, is accepted.
  auto vars = read_override_variables(
      R"([{"id":"v","recipe_id":"r","name":"n","var_type":"t","required":false,"sort_order":-2147483648,"label":null},)"
      R"(["w","r","m","L","t","d","[\"x\"]",true,1]])");
  ASSERT_TRUE(vars) << vars.error();
  ASSERT_EQ(vars->size(), 2u);
  EXPECT_EQ((*vars)[0].label, std::nullopt);
  EXPECT_EQ((*vars)[0].options, std::nullopt);
  EXPECT_EQ((*vars)[0].sort_order, -2147483648);
  EXPECT_EQ((*vars)[1].options, R"(["x"])");
  EXPECT_TRUE((*vars)[1].required);

  // An empty list reads as an empty vector, not as an error.
  auto empty = read_override_variables("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(OverrideJson, AnyBrokenRuleFailsTheWholeList) {
  const std::string ok = R"({"id":"1","recipe_id":"r","command_text":"a","shell":"sh","order_index":0})";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only a list is accepted at the top level. 1.0 is rejected even though it is whole. 2147483648
  // and -2147483649 lie just outside 32 bits. A repeated key fails, and a positional element with
  // 5 fields instead of 6 fails.
  const std::vector<Case> command_cases = {
      {"null", "invalid type: null, expected a list"},
      {R"({"id":"1"})", "invalid type: object, expected a list"},
      {"[" + ok + ", 5]", "invalid type: integer, expected an object or an array of 6 fields in element 1"},
      {R"([{"id":"1","recipe_id":"r","command_text":"a","shell":"sh"}])", "missing field `order_index` in element 0"},
      {R"([{"id":"1","recipe_id":"r","command_text":"a","shell":"sh","order_index":1.0}])",
       "invalid type: floating-point number, expected a 32-bit integer for field `order_index` in element 0"},
      {R"([{"id":"1","recipe_id":"r","command_text":"a","shell":"sh","order_index":2147483648}])",
       "invalid value: integer `2147483648`, expected a 32-bit integer for field `order_index` in element 0"},
      {R"([{"id":"1","recipe_id":"r","command_text":"a","shell":"sh","order_index":-2147483649}])",
       "invalid value: integer `-2147483649`, expected a 32-bit integer for field `order_index` in element 0"},
      {R"([{"id":null,"recipe_id":"r","command_text":"a","shell":"sh","order_index":0}])",
       "invalid type: null, expected a string for field `id` in element 0"},
      {R"([{"id":"1","id":"2","recipe_id":"r","command_text":"a","shell":"sh","order_index":0}])",
       "duplicate field `id` in element 0"},
      {R"([["1","r","a","sh",0]])", "invalid length 5, expected 6 fields in element 0"},
  };
  for (const auto& c : command_cases) {
    auto read = read_override_commands(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.expected) << c.text;
  }

  const std::string var_head = R"([{"id":"v","recipe_id":"r","name":"n","var_type":"t","sort_order":0,)";
  // required must be a JSON boolean, so 1 fails. label and options accept only a string or null.
  const std::vector<Case> variable_cases = {
      {var_head + R"("required":1}])", "invalid type: integer, expected a boolean for field `required` in element 0"},
      {var_head + R"("required":true,"options":["a"]}])",
       "invalid type: array, expected a string or null for field `options` in element 0"},
      {var_head + R"("required":true,"label":7}])",
       "invalid type: integer, expected a string or null for field `label` in element 0"},
  };
  for (const auto& c : variable_cases) {
    auto read = read_override_variables(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.expected) << c.text;
  }
}

TEST(OverrideJson, TextRulesComeFromTheJsonReader) {
  const std::string ok = R"({"id":"1","recipe_id":"r","command_text":"a","shell":"sh","order_index":0})";
  // Each of these fails in the reader itself; its message passes through.
  const std::vector<std::string> broken = {
      "",
      "[" + ok + "] x",
      "[" + ok,
      R"([{"id":"a\qb","recipe_id":"r","command_text":"a","shell":"sh","order_index":0}])",
      R"([{"id":"\ud800","recipe_id":"r","command_text":"a","shell":"sh","order_index":0}])",
      "[{\"id\":\"a\x01\",\"recipe_id\":\"r\",\"command_text\":\"a\",\"shell\":\"sh\",\"order_index\":0}]",
      "[" + ok + ",{\"x\":" + std::string(126, '[') + std::string(126, ']') + "," + ok.substr(1) + "]",
  };
  for (const auto& text : broken) {
    auto read = read_override_commands(text);
    ASSERT_FALSE(read) << text;
    // Only the " at line " part is fixed. The rest of the reader's wording is left free.
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
  }
  // 127 levels in all (the outer array, the element object and 125 inside) read.
  auto deep = read_override_commands("[{\"x\":" + std::string(125, '[') + std::string(125, ']') + "," +
                                     ok.substr(1) + "]");
  EXPECT_TRUE(deep) << deep.error();
}

}  // namespace
}  // namespace tarnwick::db
