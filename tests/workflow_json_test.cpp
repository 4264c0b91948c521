/*
 * Checks workflow_to_json by dumping its output and comparing the exact text, so key order, nulls
 * and escapes are all fixed. One case uses two steps built by make_step, and the other has empty
 * strings and no steps. Ids, created_at, timeout_ms and order_index are filled in anyway, to show
 * that they never appear in the output.
 */
#include "commands/ai_tools/workflow_json.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Every field gets a value. command_text has surrounding spaces, an escaped quote, a literal
// backslash-u sequence and a UTF-8 é, so the dump shows each kept verbatim.
WorkflowStep make_step(std::string name, std::optional<std::string> working_directory, std::int32_t retry_count) {
  WorkflowStep s;
  s.id = "step-id-" + name;
  s.workflow_id = "wf-1";
  s.name = std::move(name);
  s.command_text = "  echo \"h\\u00e9\" \xC3\xA9  ";
  s.shell = "bash";
  s.working_directory = std::move(working_directory);
  s.on_failure = "retry";
  s.retry_count = retry_count;
  s.condition = "on_success";
  s.timeout_ms = 5000;
  s.order_index = 7;
  return s;
}

TEST(WorkflowToJson, CopiesFieldsAsStoredInKeyOrder) {
  Workflow w;
  w.id = "wf-1";
  w.name = "Build";
  w.description = std::nullopt;
  w.created_at = "2026-01-01T00:00:00+00:00";
  w.updated_at = "2026-02-03 04:05:06";
  // Stored order is kept even when order_index runs backwards.
  w.steps = {make_step(" first ", std::nullopt, -1), make_step("second", "  ", 25)};
  // The second step now sorts before the first by order_index, yet the expected output still lists
  // " first " first.
  w.steps[1].order_index = 0;

  EXPECT_EQ(json::dump(workflow_to_json(w)),
            R"({"workflow_id":"wf-1","name":"Build","description":null,"updated_at":"2026-02-03 04:05:06","steps":[)"
            R"({"name":" first ","command_text":"  echo \"h\\u00e9\" é  ","shell":"bash","working_directory":null,)"
            R"("on_failure":"retry","retry_count":-1,"condition":"on_success"},)"
            R"({"name":"second","command_text":"  echo \"h\\u00e9\" é  ","shell":"bash","working_directory":"  ",)"
            R"("on_failure":"retry","retry_count":25,"condition":"on_success"}]})");
}

TEST(WorkflowToJson, EmptyDescriptionAndNoSteps) {
  Workflow w;
  w.id = "x";
  w.name = "";
  // An empty description stays "" rather than becoming null, and the empty steps vector dumps as
  // [].
  w.description = "";
  w.created_at = "c";
  w.updated_at = "u";
  EXPECT_EQ(json::dump(workflow_to_json(w)),
            R"({"workflow_id":"x","name":"","description":"","updated_at":"u","steps":[]})");
}

}  // namespace
}  // namespace tarnwick
