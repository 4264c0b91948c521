/*
 * Tests the tool catalogue: the JSON array of tool schemas built by tool_schemas and its three
 * group functions. The helpers read keys in stored order. The tests therefore pin not only which
 * tools, arguments, record fields and required lists exist, but also their order. Some
 * descriptions and whole schemas are compared as exact serialised text. Absence is checked as
 * strictly as presence: a schema with no required arguments must have no "required" key, and an
 * undescribed property must have no "description" key.
 */
#include "commands/ai_tools/catalogue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using json::Json;

// Keys in iteration order. The expectations below put "name" before "description", so they rely on
// the Json type keeping insertion order rather than sorting.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Turns an array of strings into Names for order-sensitive comparison.
std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) out.push_back(element.get<std::string>());
  return out;
}

// Returns the first tool whose "name" equals the given text, or nullptr when none does.
const Json* find_tool(const Json& catalogue, const std::string& name) {
  for (const auto& tool : catalogue) {
    if (tool.at("name") == name) return &tool;
  }
  return nullptr;
}

using Names = std::vector<std::string>;

// Pins all eighteen names and their order. The groups run recipe, context, then workflow, and
// their sizes 7 + 5 + 6 add up to the full list.
TEST(ToolCatalogue, EighteenToolsInGroupOrder) {
  const Json catalogue = tool_schemas();
  ASSERT_TRUE(catalogue.is_array());
  Names names;
  for (const auto& tool : catalogue) names.push_back(tool.at("name").get<std::string>());
  EXPECT_EQ(names, (Names{"search_recipes", "create_recipe", "list_active_ports", "check_command_safety",
                          "run_command", "kill_process", "run_recipe",
                          "get_recent_executions", "get_execution", "list_terminal_sessions",
                          "get_terminal_buffer", "save_execution_as_recipe",
                          "list_workflows", "get_workflow", "create_workflow", "update_workflow",
                          "dry_run_workflow", "run_workflow"}));
  EXPECT_EQ(recipe_tool_schemas().size(), 7u);
  EXPECT_EQ(context_tool_schemas().size(), 5u);
  EXPECT_EQ(workflow_tool_schemas().size(), 6u);
}

// For each tool this checks the top-level keys in order, an input_schema of type object, the
// argument names in order, and the required list. A tool with no required arguments must omit the
// key rather than carry an empty array.
TEST(ToolCatalogue, ArgumentsAndRequiredLists) {
  struct Case {
    std::string tool;
    Names properties;
    Names required;  // empty: no "required" key at all
  } const cases[] = {
      {"search_recipes", {"query"}, {}},
      {"create_recipe",
       {"title", "description", "technology", "syntax", "expected_output", "security_notes", "collection_id",
        "commands", "variables"},
       {"title", "commands"}},
      {"list_active_ports", {}, {}},
      {"check_command_safety", {"command"}, {"command"}},
      {"run_command", {"command", "cwd"}, {"command"}},
      {"kill_process", {"pid"}, {"pid"}},
      {"run_recipe", {"recipe_id"}, {"recipe_id"}},
      {"get_recent_executions", {"limit"}, {}},
      {"get_execution", {"execution_id"}, {"execution_id"}},
      {"list_terminal_sessions", {}, {}},
      {"get_terminal_buffer", {"session_id", "lines"}, {"session_id"}},
      {"save_execution_as_recipe",
       {"execution_id", "title", "description", "technology", "syntax", "expected_output", "security_notes",
        "variables", "command_override"},
       {"execution_id", "title"}},
      {"list_workflows", {}, {}},
      {"get_workflow", {"workflow_id"}, {"workflow_id"}},
      {"create_workflow", {"name", "description", "steps"}, {"name", "steps"}},
      {"update_workflow", {"workflow_id", "name", "description", "steps"}, {"workflow_id", "name", "steps"}},
      {"dry_run_workflow", {"workflow_id"}, {"workflow_id"}},
      {"run_workflow", {"workflow_id"}, {"workflow_id"}},
  };
  const Json catalogue = tool_schemas();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const Json* tool = find_tool(catalogue, c.tool);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(keys_of(*tool), (Names{"name", "description", "input_schema"}));
    const Json& schema = tool->at("input_schema");
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(keys_of(schema.at("properties")), c.properties);
    if (c.required.empty()) {
      EXPECT_EQ(keys_of(schema), (Names{"type", "properties"}));
    } else {
      EXPECT_EQ(keys_of(schema), (Names{"type", "properties", "required"}));
      EXPECT_EQ(strings_of(schema.at("required")), c.required);
    }
  }
}

// Array arguments whose items are records. Each has an items object with exactly type, properties
// and required. update_workflow's steps alone has no description key, so its key list differs from
// create_workflow's.
TEST(ToolCatalogue, ListsOfRecordsAndListsOfTexts) {
  struct Case {
    std::string tool;
    std::string argument;
    Names argument_keys;
    Names fields;
    Names required;
  } const cases[] = {
      {"create_recipe", "commands", {"type", "description", "items"},
       {"command_text", "shell", "working_directory"}, {"command_text"}},
      {"create_recipe", "variables", {"type", "description", "items"},
       {"name", "label", "var_type", "default_value", "options", "required"}, {"name"}},
      {"save_execution_as_recipe", "variables", {"type", "description", "items"},
       {"name", "label", "var_type", "default_value", "options", "required"}, {"name"}},
      {"create_workflow", "steps", {"type", "description", "items"},
       {"name", "command_text", "shell", "working_directory", "on_failure", "retry_count", "condition",
        "timeout_ms"},
       {"name", "command_text"}},
      {"update_workflow", "steps", {"type", "items"},
       {"name", "command_text", "shell", "working_directory", "on_failure", "retry_count", "condition",
        "timeout_ms"},
       {"name", "command_text"}},
  };
  const Json catalogue = tool_schemas();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + "." + c.argument);
    const Json& argument = find_tool(catalogue, c.tool)->at("input_schema").at("properties").at(c.argument);
    EXPECT_EQ(argument.at("type"), "array");
    EXPECT_EQ(keys_of(argument), c.argument_keys);
    const Json& items = argument.at("items");
    EXPECT_EQ(keys_of(items), (Names{"type", "properties", "required"}));
    EXPECT_EQ(items.at("type"), "object");
    EXPECT_EQ(keys_of(items.at("properties")), c.fields);
    EXPECT_EQ(strings_of(items.at("required")), c.required);
  }

  // options is described under create_recipe but not under save_execution_as_recipe. The exact
  // dump also fixes key order and the string-typed item schema.
  const Json& create_options = find_tool(catalogue, "create_recipe")
                                   ->at("input_schema").at("properties").at("variables").at("items")
                                   .at("properties").at("options");
  EXPECT_EQ(json::dump(create_options),
            R"({"type":"array","items":{"type":"string"},"description":"Allowed values, for var_type 'select'."})");
  const Json& save_options = find_tool(catalogue, "save_execution_as_recipe")
                                 ->at("input_schema").at("properties").at("variables").at("items")
                                 .at("properties").at("options");
  EXPECT_EQ(json::dump(save_options), R"({"type":"array","items":{"type":"string"}})");
}

// Walks every property schema of a group (arguments and record fields) and
// checks the keys a property schema may have.
void count_undescribed(const Json& properties, int& total, int& undescribed) {
  // Recurses only into items that are records, so a list of texts such as options counts as one
  // property. A description that is present must not be empty.
  for (const auto& [name, property] : properties.items()) {
    SCOPED_TRACE(name);
    ++total;
    const std::string type = property.at("type").get<std::string>();
    EXPECT_TRUE(type == "string" || type == "integer" || type == "boolean" || type == "array") << type;
    if (!property.contains("description")) {
      ++undescribed;
    } else {
      EXPECT_FALSE(property.at("description").get<std::string>().empty());
    }
    for (const auto& [key, value] : property.items()) {
      EXPECT_TRUE(key == "type" || key == "description" || key == "items") << key;
    }
    if (property.contains("items") && property.at("items").at("type") == "object") {
      count_undescribed(property.at("items").at("properties"), total, undescribed);
    }
  }
}

// Totals include nested record fields. For the recipe group, 24 = 1 (search_recipes) + 9
// create_recipe arguments + 3 command fields + 6 variable fields + 1 + 2 + 1 + 1. For the workflow
// group, 26 counts both create_workflow's and update_workflow's 8 step fields.
TEST(ToolCatalogue, PropertiesWithoutDescriptionHaveNoDescriptionKey) {
  struct Case {
    std::string group;
    Json tools;
    int total;
    int undescribed;
  } const cases[] = {
      {"recipe", recipe_tool_schemas(), 24, 7},
      {"context", context_tool_schemas(), 19, 10},
      {"workflow", workflow_tool_schemas(), 26, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    int total = 0;
    int undescribed = 0;
    for (const auto& tool : c.tools) count_undescribed(tool.at("input_schema").at("properties"), total, undescribed);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(undescribed, c.undescribed);
  }
}

// Fixes selected descriptions character for character, plus two whole schemas as serialised JSON.
// These also pin key order, an empty properties object, and run_command's undescribed "command"
// argument.
TEST(ToolCatalogue, DescriptionTextsExactly) {
  const Json catalogue = tool_schemas();
  const auto argument = [&](const std::string& tool, const std::string& name) {
    return find_tool(catalogue, tool)->at("input_schema").at("properties").at(name).at("description");
  };
  EXPECT_EQ(find_tool(catalogue, "create_recipe")->at("description"),
            "Save a new reusable command recipe to the user's library. Non-destructive. Fill in `description`, "
            "`syntax`, `expected_output` and `security_notes` whenever you can - a recipe the user reads back in "
            "six months is only as good as its explanation.");
  // The one non-ASCII character of the catalogue: an em dash between spaces.
  EXPECT_EQ(argument("create_recipe", "syntax"),
            "The general form of the command with its flags explained, e.g. 'docker run [OPTIONS] IMAGE "
            "\xE2\x80\x94 -d detaches, -p maps ports'.");
  EXPECT_EQ(find_tool(catalogue, "get_recent_executions")->at("description"),
            "List the commands the user has recently run through Tarnwick, newest first, with exit codes. Call "
            "this FIRST whenever the user refers to a command by context rather than by text - 'that command', "
            "'what I just ran', 'the one that failed'. Returns summaries only; use `get_execution` for full "
            "output.");
  EXPECT_EQ(argument("save_execution_as_recipe", "command_override"),
            "Replaces the recorded command text. Only for parameterising it with {{placeholders}} or fixing an "
            "obvious typo - do not silently change what the command does.");
  EXPECT_EQ(find_tool(catalogue, "create_workflow")
                ->at("input_schema").at("properties").at("steps").at("items").at("properties").at("on_failure")
                .at("description"),
            "'abort' (default) stops the run, 'continue' carries on to the next step, 'retry' re-runs up to "
            "retry_count more times and then stops the run if it still fails. Only 'continue' lets a failed step "
            "be followed by more work.");
  EXPECT_EQ(json::dump(*find_tool(catalogue, "list_active_ports")),
            R"({"name":"list_active_ports","description":"List active/listening network ports on this machine, )"
            R"(with the owning process name and PID.","input_schema":{"type":"object","properties":{}}})");
  EXPECT_EQ(json::dump(find_tool(catalogue, "run_command")->at("input_schema")),
            R"({"type":"object","properties":{"command":{"type":"string"},"cwd":{"type":"string",)"
            R"("description":"Optional working directory."}},"required":["command"]})");

  // Everything but that em dash is ASCII.
  std::string text = json::dump(catalogue);
  const std::string em_dash = "\xE2\x80\x94";
  ASSERT_NE(text.find(em_dash), std::string::npos);
  // Only the first em dash is erased. A second one would fail the byte check below, so the loop
  // also proves there is exactly one.
  text.erase(text.find(em_dash), em_dash.size());
  // Bytes are compared as unsigned, so every UTF-8 byte of a non-ASCII character is at least 0x80
  // and fails.
  for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// Changing one returned catalogue must not show in a later call, so each call has to yield an
// independent value.
TEST(ToolCatalogue, EachCallBuildsAFreshEqualValue) {
  Json first = tool_schemas();
  const Json second = tool_schemas();
  EXPECT_EQ(json::dump(first), json::dump(second));
  first[0]["name"] = "changed";
  EXPECT_EQ(tool_schemas()[0]["name"], "search_recipes");
}

}  // namespace
}  // namespace tarnwick
