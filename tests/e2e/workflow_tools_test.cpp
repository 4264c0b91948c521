// The six workflow tools through the real server on a temporary database.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "sql.hpp"

namespace tarnwick::e2e {
namespace {

// End-to-end tests that drive the create, get, list, update, dry-run and run workflow tools
// through a Server opened on a fresh database in a temporary directory, comparing each JSON reply
// whole. The fixture builds the directory, the database and the server for every test, and its ok
// and create helpers wrap calls that are expected to succeed. Some tests read the database
// directly with query_text, or write a settings.json into the directory to change the command
// policy. Run steps use that directory as their working directory, so the files they leave behind
// show which steps actually ran and how often.
Json parse(std::string_view text) { return Json::parse(text); }

// Copies the whole stream buffer into a string, so the comparisons below see the file's exact
// bytes, including trailing newlines.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed ofstream truncates the file and is destroyed at the end of the statement, so the
// text is flushed and closed before the next tool call reads it.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

// Gives each test its own directory, database and server, so no workflow, settings file or marker
// file carries over between tests.
class WorkflowToolsTest : public testing::Test {
 protected:
  // Members initialise in declaration order, not the order in this list: dir_ must exist before
  // the database is created inside it, and db_ must be set before the server opens it.
  WorkflowToolsTest() : db_(create_database(dir_.path())), server_(Server::on_database(db_)) {}

  // Calls a tool that must succeed and gives its value.
  Json ok(std::string_view tool, const Json& args) {
    // EXPECT rather than ASSERT lets the test go on, and the value is still returned on error, so
    // the later comparison also reports what came back.
    ToolResult r = server_.call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << tool << ": " << r.value.dump();
    return r.value;
  }

  // Creates a workflow and gives its id (empty, with a failure, when none came).
  std::string create(const Json& args) {
    const Json created = ok("create_workflow", args);
    // The reply's shape is checked before get<std::string>, so a malformed reply records a failure
    // instead of throwing out of the test.
    const bool has_id = created.is_object() && created.contains("workflow_id") && created["workflow_id"].is_string();
    EXPECT_TRUE(has_id) << created.dump();
    return has_id ? created["workflow_id"].get<std::string>() : std::string();
  }

  // Owns the temporary directory; settings.json, marker files and step working directories all
  // live under it.
  TempDir dir_;
  // Database file path, also opened directly by query_text to read columns the tools do not
  // return.
  std::filesystem::path db_;
  Server server_;
};

// Create trims the name and description, drops the step that has no command_text and counts only
// the four steps that are kept.
TEST_F(WorkflowToolsTest, CreateThenGetAndListShowTheStoredDefaults) {
  const Json created = ok("create_workflow", parse(R"({
    "name": "  Build  ", "description": "  notes  ",
    "steps": [
      {"command_text": "echo a"},
      {"name": "no command"},
      {"name": "   ", "command_text": "  echo b  ", "shell": "", "working_directory": "   ",
       "on_failure": "retry", "retry_count": 3, "condition": "on_success", "timeout_ms": 500},
      {"name": " Third ", "command_text": "echo c", "working_directory": " /tmp ", "retry_count": 4294967297},
      {"name": "d", "command_text": "echo d", "retry_count": 5.0, "on_failure": "continue"}
    ]})"));
  ASSERT_TRUE(created["workflow_id"].is_string());
  const std::string id = created["workflow_id"].get<std::string>();
  // 36 characters is the length of a hyphenated UUID in text form.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created, parse(R"({"created": true, "workflow_id": ")" + id + R"(", "name": "Build", "steps": 4})"));
  // JSON equality treats numbers of different kinds as equal, so this separately requires the step
  // count to be an unsigned integer.
  EXPECT_TRUE(created["steps"].is_number_unsigned());

  // The stored step keeps command_text, shell and a non-blank working_directory untrimmed; a blank
  // working_directory becomes null, and timeout_ms is not returned.
  const Json got = ok("get_workflow", {{"workflow_id", id}});
  ASSERT_TRUE(got["updated_at"].is_string());
  const std::string updated_at = got["updated_at"].get<std::string>();
  // updated_at cannot be predicted, so it is taken from the reply; only its UTC offset suffix is
  // checked.
  EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
  // Blank names are numbered by their place among the kept steps; a retry
  // count beyond 32 bits or written as a float counts as not given.
  EXPECT_EQ(got, parse(R"({"workflow_id": ")" + id + R"(", "name": "Build", "description": "notes",
    "updated_at": ")" + updated_at + R"(", "steps": [
      {"name": "Step 1", "command_text": "echo a", "shell": "default", "working_directory": null,
       "on_failure": "abort", "retry_count": 0, "condition": "always"},
      {"name": "Step 2", "command_text": "  echo b  ", "shell": "", "working_directory": null,
       "on_failure": "retry", "retry_count": 3, "condition": "on_success"},
      {"name": "Third", "command_text": "echo c", "shell": "default", "working_directory": " /tmp ",
       "on_failure": "abort", "retry_count": 0, "condition": "always"},
      {"name": "d", "command_text": "echo d", "shell": "default", "working_directory": null,
       "on_failure": "continue", "retry_count": 0, "condition": "always"}]})"));

  const Json listed = ok("list_workflows", Json::object());
  // Each listed entry is the same object that get_workflow returns.
  EXPECT_EQ(listed, Json({{"count", 1}, {"workflows", Json::array({got})}}));
}

TEST_F(WorkflowToolsTest, ListIsNewestFirstAndEmptyWhenNothingIsStored) {
  // An empty store still yields both keys, with a zero count and an empty array.
  EXPECT_EQ(ok("list_workflows", Json::object()), parse(R"({"count": 0, "workflows": []})"));
  const std::string first = create(parse(R"({"name": "first", "steps": [{"command_text": "true"}]})"));
  const std::string second = create(parse(R"({"name": "second", "steps": [{"command_text": "true"}]})"));

  auto ids = [&] {
    std::vector<std::string> out;
    // The arguments are an array rather than an object, and listing still succeeds.
    const Json listed = ok("list_workflows", Json::array());
    for (const Json& w : listed["workflows"]) out.push_back(w["workflow_id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{second, first}));
  // Rewriting the older workflow with identical content moves it to the front, so the list is
  // ordered by update time, not creation time.
  ok("update_workflow", parse(R"({"workflow_id": ")" + first + R"(", "name": "first", "steps": [{"command_text": "true"}]})"));
  EXPECT_EQ(ids(), (std::vector<std::string>{first, second}));
}

TEST_F(WorkflowToolsTest, CreateRejectsBadInputAndStoresNothing) {
  // One character over the 200-character name limit.
  const std::string long_name(201, 'x');
  // With the leading "x" the command is not blank, yet it trims to a single character; the error
  // shows the limit is applied to the 10002-character raw text.
  const std::string long_command(10001, ' ');
  // Each case pairs the arguments with the exact error message expected in the reply.
  struct Case {
    Json args;
    std::string error;
  } const cases[] = {
      {Json::object(), "name is required"},
      {parse(R"({"name": 5, "steps": [{"command_text": "ls"}]})"), "name is required"},
      {parse(R"({"name": " \u3000\t", "steps": [{"command_text": "ls"}]})"), "name is required"},
      {parse(R"(["name", "x"])"), "name is required"},
      {parse(R"({"name": "W"})"), "A workflow must contain at least one step"},
      {parse(R"({"name": "W", "steps": "echo hi"})"), "A workflow must contain at least one step"},
      {parse(R"({"name": "W", "steps": [{"command_text": "  "}, {"name": "x"}, "ls", {"command_text": 3}]})"),
       "A workflow must contain at least one step"},
      {Json({{"name", long_name}, {"steps", parse(R"([{"command_text": "ls"}])")}}),
       "Workflow name cannot exceed 200 characters"},
      {Json({{"name", "W"}, {"steps", Json::array({Json({{"command_text", "x" + long_command}})})}}),
       "Step 1 exceeds the command length limit of 10000 characters"},
      {parse(R"({"name": "W", "steps": [{"command_text": "ls"}, {"command_text": "ls", "on_failure": "stop"}]})"),
       "Step 2 has an unknown on_failure 'stop'. Expected one of: abort, continue, retry"},
      {parse(R"({"name": "W", "steps": [{"command_text": "ls", "on_failure": ""}]})"),
       "Step 1 has an unknown on_failure ''. Expected one of: abort, continue, retry"},
      {parse(R"({"name": "W", "steps": [{"command_text": "ls", "condition": "On_Success"}]})"),
       "Step 1 has an unknown condition 'On_Success'. Expected one of: always, on_success, on_failure"},
      // Steps are numbered among the kept ones.
      {parse(R"({"name": "W", "steps": [{"name": "no command"}, {"command_text": "ls", "retry_count": 11}]})"),
       "Step 1 retry_count must be between 0 and 10"},
      {parse(R"({"name": "W", "steps": [{"command_text": "ls", "retry_count": -1}]})"),
       "Step 1 retry_count must be between 0 and 10"},
  };
  // Every case must be flagged as an error and return exactly one error field with that message.
  for (const Case& c : cases) {
    const ToolResult r = server_.call_tool("create_workflow", c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.value, Json({{"error", c.error}})) << c.args.dump();
  }
  // No rejected call may leave a workflow behind.
  EXPECT_EQ(ok("list_workflows", Json::object())["count"], 0);
}

TEST_F(WorkflowToolsTest, UpdateReplacesNameDescriptionAndEveryStep) {
  const std::string id = create(parse(R"({"name": "Old", "description": "about it",
    "steps": [{"name": "one", "command_text": "echo 1"}, {"name": "two", "command_text": "echo 2"}]})"));
  // created_at is read straight from the table because no tool reports it.
  const std::string created_at = query_text(db_, "SELECT created_at FROM workflows");
  std::set<std::string> old_step_ids;
  // Step ids are only exposed by dry_run_workflow, so it is used to capture the original ids.
  const Json old_preview = ok("dry_run_workflow", {{"workflow_id", id}});
  for (const Json& s : old_preview["steps"]) old_step_ids.insert(s["step_id"]);
  ASSERT_EQ(old_step_ids.size(), 2u);

  const Json updated = ok("update_workflow", parse(R"({"workflow_id": ")" + id + R"(", "name": "  New  ",
    "steps": [{"name": "three", "command_text": "echo 3", "condition": "on_failure"}]})"));
  // The reply carries the trimmed name and the new step count.
  EXPECT_EQ(updated, parse(R"({"updated": true, "workflow_id": ")" + id + R"(", "name": "New", "steps": 1})"));

  const Json got = ok("get_workflow", {{"workflow_id", id}});
  EXPECT_EQ(got["name"], "New");
  EXPECT_EQ(got["description"], nullptr);  // not given, so cleared
  EXPECT_EQ(got["steps"], parse(R"([{"name": "three", "command_text": "echo 3", "shell": "default",
    "working_directory": null, "on_failure": "abort", "retry_count": 0, "condition": "on_failure"}])"));

  // Update keeps created_at but sets a new updated_at.
  EXPECT_EQ(query_text(db_, "SELECT created_at FROM workflows"), created_at);
  EXPECT_NE(query_text(db_, "SELECT updated_at FROM workflows"), created_at);
  // Both old steps are deleted rather than kept alongside the new one.
  EXPECT_EQ(query_text(db_, "SELECT COUNT(*) FROM workflow_steps"), "1");
  const std::string new_step_id = ok("dry_run_workflow", {{"workflow_id", id}})["steps"][0]["step_id"];
  // The replacement step gets a fresh id, not one of the old ones.
  EXPECT_FALSE(old_step_ids.contains(new_step_id));
}

// Each case fills in the field the previous one lacked, so the next check surfaces: the id first,
// then the name, then the steps, and only then whether the store has the id.
TEST_F(WorkflowToolsTest, UpdateChecksArgumentsThenPayloadThenStore) {
  struct Case {
    const char* args;
    std::string error;
  } const cases[] = {
      {R"({})", "workflow_id is required"},
      {R"({"name": "x"})", "workflow_id is required"},
      {R"({"workflow_id": " ", "name": "x"})", "workflow_id is required"},
      {R"({"workflow_id": "nope"})", "name is required"},
      {R"({"workflow_id": "nope", "name": "x"})", "A workflow must contain at least one step"},
      {R"({"workflow_id": "nope", "name": "x", "steps": [{"command_text": "ls"}]})", "No workflow with id 'nope'"},
  };
  for (const Case& c : cases) {
    // Only the reply value is compared here; is_error is not checked.
    EXPECT_EQ(server_.call_tool("update_workflow", parse(c.args)).value, Json({{"error", c.error}})) << c.args;
  }
}

TEST_F(WorkflowToolsTest, ReadingToolsNeedAnIdTheStoreKnows) {
  // The command would create a file if it ran, but no call below gets past the id check.
  const std::string id = create(parse(R"({"name": "W", "steps": [{"command_text": "touch never-made"}]})"));
  for (const char* tool : {"get_workflow", "dry_run_workflow", "run_workflow"}) {
    EXPECT_EQ(server_.call_tool(tool, Json::object()).value, parse(R"({"error": "workflow_id is required"})")) << tool;
    // A non-string id is reported the same way as a missing one.
    EXPECT_EQ(server_.call_tool(tool, {{"workflow_id", 7}}).value, parse(R"({"error": "workflow_id is required"})"))
        << tool;
    // The id goes to the store untrimmed.
    const ToolResult r = server_.call_tool(tool, {{"workflow_id", " " + id}});
    EXPECT_TRUE(r.is_error) << tool;
    // The error quotes the id exactly as given, leading space included.
    EXPECT_EQ(r.value, Json({{"error", "No workflow with id ' " + id + "'"}})) << tool;
  }
}

TEST_F(WorkflowToolsTest, DryRunGivesEveryVerdictAndRunsNothing) {
  // A policy that would refuse every step changes no verdict.
  write_file(dir_ / "settings.json",
             R"({"storage_mode": "local", "block_sudo_commands": true, "block_dangerous_commands": true,
                 "blocked_commands": "touch"})");
  // The path the first step would touch; it is checked at the end to show the dry run executed
  // nothing.
  const std::string marker = (dir_ / "marker").string();
  const std::string id = create(Json{
      {"name", "Clean"},
      {"steps", Json::array({
                    Json{{"name", "mark"}, {"command_text", "touch " + marker}, {"working_directory", ""}},
                    Json{{"name", "wipe"}, {"command_text", "rm -rf " + marker + ".d"}, {"condition", "on_failure"},
                         {"on_failure", "continue"}, {"working_directory", dir_.path().string()}},
                    Json{{"name", "elevate"}, {"command_text", "sudo rm -rf build"}, {"shell", "bash"}},
                })}});

  // Each previewed step carries a step_id, which get_workflow does not return.
  const Json preview = ok("dry_run_workflow", {{"workflow_id", id}});
  ASSERT_EQ(preview["steps"].size(), 3u);
  std::set<std::string> step_ids;
  Json expected_steps = Json::array();
  // Collecting the ids into a set shows all three steps have distinct ids.
  for (const Json& s : preview["steps"]) step_ids.insert(s["step_id"].get<std::string>());
  EXPECT_EQ(step_ids.size(), 3u);
  const std::string rm = "Dangerous directory removal: 'rm' with recursive flags";
  const std::string sudo =
      "Elevation of privileges detected ('sudo'). Execution will require administrative credentials.";
  // The blank working_directory comes back null. The third step lists the rm warning before the
  // sudo one, and the workflow as a whole is unsafe because at least one step is unsafe.
  const Json expected = Json{
      {"workflow_id", id},
      {"name", "Clean"},
      {"steps", Json::array({
                    Json{{"step_id", preview["steps"][0]["step_id"]}, {"name", "mark"},
                         {"command_text", "touch " + marker}, {"shell", "default"}, {"working_directory", nullptr},
                         {"on_failure", "abort"}, {"condition", "always"}, {"is_safe", true},
                         {"warnings", Json::array()}},
                    Json{{"step_id", preview["steps"][1]["step_id"]}, {"name", "wipe"},
                         {"command_text", "rm -rf " + marker + ".d"}, {"shell", "default"},
                         {"working_directory", dir_.path().string()}, {"on_failure", "continue"},
                         {"condition", "on_failure"}, {"is_safe", false}, {"warnings", Json::array({rm})}},
                    Json{{"step_id", preview["steps"][2]["step_id"]}, {"name", "elevate"},
                         {"command_text", "sudo rm -rf build"}, {"shell", "bash"}, {"working_directory", nullptr},
                         {"on_failure", "abort"}, {"condition", "always"}, {"is_safe", false},
                         {"warnings", Json::array({rm, sudo})}},
                })},
      {"is_safe", false},
  };
  EXPECT_EQ(preview, expected);
  // The marker still not existing proves the dry run never ran the touch step.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(WorkflowToolsTest, RunFollowsConditionsPoliciesAndRetries) {
  const std::string cwd = dir_.path().string();
  // Every step runs in the temporary directory, so counter and the marker files land there.
  auto step = [&](const char* name, const char* command) {
    return Json{{"name", name}, {"command_text", command}, {"working_directory", cwd}};
  };
  // Each attempt appends a line and succeeds once counter has at least 3 lines, so attempts 1 and
  // 2 fail and attempt 3 passes, well within 5 retries.
  Json flaky = step("flaky", "echo try >> counter; [ $(wc -l < counter) -ge 3 ]");
  flaky["on_failure"] = "retry";
  flaky["retry_count"] = 5;
  Json after = step("after", "echo done");
  after["condition"] = "on_success";
  Json not_run = step("skipped", "touch skipped-marker");
  not_run["condition"] = "on_failure";
  Json fails = step("fails", "echo out; echo err >&2; exit 4");
  fails["on_failure"] = "continue";
  Json recover = step("recover", "printf recovered");
  recover["condition"] = "on_failure";
  // Exits with 2 under the default on_failure of abort, so the step after it must not run.
  Json last = step("final", "exit 2");
  Json never = step("never", "touch never-marker");
  const std::string id = create(
      Json{{"name", "Pipeline"}, {"steps", Json::array({flaky, after, not_run, fails, recover, last, never})}});

  const ToolResult r = server_.call_tool("run_workflow", {{"workflow_id", id}});
  EXPECT_FALSE(r.is_error);
  // Only the last attempt of a retried step is reported. skipped is passed over because flaky and
  // after succeeded. recover runs because fails failed, and continue let the run go on. final's
  // failure ends the list with aborted_after, and never gets no entry at all.
  EXPECT_EQ(r.value, parse(R"({"workflow": "Pipeline", "results": [
    {"step": "flaky", "command": "echo try >> counter; [ $(wc -l < counter) -ge 3 ]", "attempt": 3,
     "exit_code": 0, "stdout": "", "stderr": ""},
    {"step": "after", "command": "echo done", "attempt": 1, "exit_code": 0, "stdout": "done\n", "stderr": ""},
    {"step": "skipped", "skipped": true, "reason": "condition 'on_failure' not met"},
    {"step": "fails", "command": "echo out; echo err >&2; exit 4", "attempt": 1, "exit_code": 4,
     "stdout": "out\n", "stderr": "err\n"},
    {"step": "recover", "command": "printf recovered", "attempt": 1, "exit_code": 0, "stdout": "recovered",
     "stderr": ""},
    {"step": "final", "command": "exit 2", "attempt": 1, "exit_code": 2, "stdout": "", "stderr": ""},
    {"aborted_after": "final"}]})"));
  // Three lines show exactly three attempts, with none after the success.
  EXPECT_EQ(read_file(dir_ / "counter"), "try\ntry\ntry\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skipped-marker"));
  // The abort after final kept never from running.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never-marker"));
}

TEST_F(WorkflowToolsTest, RunStopsAfterTheLastRetryOfAFirstStep) {
  // A retry_count of 2 allows three attempts in all, and the step fails each time.
  const std::string id = create(Json{
      {"name", "Exhaust"},
      {"steps", Json::array({Json{{"name", "count"}, {"command_text", "echo x >> counter; exit 1"},
                                  {"working_directory", dir_.path().string()}, {"on_failure", "retry"},
                                  {"retry_count", 2}},
                             Json{{"name", "later"}, {"command_text", "touch later"},
                                  {"working_directory", dir_.path().string()}}})}});
  // Once the retries run out the run aborts after this step, and its last attempt number is
  // reported.
  EXPECT_EQ(ok("run_workflow", {{"workflow_id", id}}), parse(R"({"workflow": "Exhaust", "results": [
    {"step": "count", "command": "echo x >> counter; exit 1", "attempt": 3, "exit_code": 1, "stdout": "",
     "stderr": ""},
    {"aborted_after": "count"}]})"));
  // Three lines confirm three executions, with no extra attempt after the retries ran out.
  EXPECT_EQ(read_file(dir_ / "counter"), "x\nx\nx\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "later"));
}

TEST_F(WorkflowToolsTest, RunCountsAStepRefusedByThePolicyAsAFailedAttempt) {
  // The fixture built the server before this file existed, so this policy only applies to the tool
  // calls that follow.
  write_file(dir_ / "settings.json", R"({"storage_mode": "local", "blocked_commands": "Forbidden"})");
  const std::string cwd = dir_.path().string();
  const std::string id = create(Json{
      {"name", "Guarded"},
      {"steps", Json::array({
                    Json{{"name", "blocked"}, {"command_text", "echo forbidden >> hits"}, {"working_directory", cwd},
                         {"on_failure", "continue"}},
                    Json{{"name", "rescue"}, {"command_text", "echo ok >> rescued"}, {"working_directory", cwd},
                         {"condition", "on_failure"}},
                    Json{{"name", "blocked again"}, {"command_text", "echo FORBIDDEN >> hits"},
                         {"working_directory", cwd}, {"on_failure", "retry"}, {"retry_count", 2}},
                })}});
  // The pattern is reported in lower case, and both "forbidden" and "FORBIDDEN" are refused, so
  // the match ignores case.
  const std::string refusal =
      "Security Violation: Command blocked by custom security policy (matched pattern: 'forbidden').";
  // A refused step reports an error in place of exit_code, stdout and stderr. It counts as a
  // failure: rescue runs under its on_failure condition, and the retried step uses all three
  // attempts before the run aborts.
  EXPECT_EQ(ok("run_workflow", {{"workflow_id", id}}),
            Json({{"workflow", "Guarded"},
                  {"results", Json::array({
                                  Json{{"step", "blocked"}, {"command", "echo forbidden >> hits"}, {"attempt", 1},
                                       {"error", refusal}},
                                  Json{{"step", "rescue"}, {"command", "echo ok >> rescued"}, {"attempt", 1},
                                       {"exit_code", 0}, {"stdout", ""}, {"stderr", ""}},
                                  Json{{"step", "blocked again"}, {"command", "echo FORBIDDEN >> hits"},
                                       {"attempt", 3}, {"error", refusal}},
                                  Json{{"aborted_after", "blocked again"}},
                              })}}));
  // hits never existing proves no refused command was executed, not even on a retry.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hits"));
  EXPECT_EQ(read_file(dir_ / "rescued"), "ok\n");
}

}  // namespace
}  // namespace tarnwick::e2e
