// Each group is written as the JSON the agent receives, so that every text
// and every key order can be checked by eye; it is read anew on each call.
#include "commands/ai_tools/catalogue.hpp"

#include <string_view>
#include <utility>

namespace tarnwick {

namespace {

// Parses one group's text into a JSON array. On a parse failure, or if the text holds anything but
// an array, the group adds no tools instead of failing, which is what lets tool_schemas promise it
// never fails. Nothing is cached, so every caller owns a fresh tree and may move elements out of
// it.
json::Json read_group(std::string_view text) {
  // The parse result is tested before it is dereferenced, since a failed parse leaves it empty.
  auto group = json::parse(text);
  // The texts are constants covered by the tests; an array is promised anyway.
  if (!group || !group->is_array()) return json::Json::array();
  // Moving out of the parse result hands back the parsed tree without copying it.
  return std::move(*group);
}

constexpr std::string_view kRecipeTools = R"json([
{"name": "search_recipes",
 "description": "Search the user's saved command recipes. Returns matching recipes with their commands. Omit `query` to list all recipes.",
 "input_schema": {"type": "object", "properties": {
   "query": {"type": "string", "description": "Case-insensitive text to match against recipe title, description or command text."}}}},

{"name": "create_recipe",
 "description": "Save a new reusable command recipe to the user's library. Non-destructive. Fill in `description`, `syntax`, `expected_output` and `security_notes` whenever you can - a recipe the user reads back in six months is only as good as its explanation.",
 "input_schema": {"type": "object", "properties": {
   "title": {"type": "string"},
   "description": {"type": "string", "description": "What this recipe does and when to reach for it. Prose, a few sentences."},
   "technology": {"type": "string", "description": "Optional tag, e.g. 'docker', 'git', 'node'."},
   "syntax": {"type": "string", "description": "The general form of the command with its flags explained, e.g. 'docker run [OPTIONS] IMAGE \u2014 -d detaches, -p maps ports'."},
   "expected_output": {"type": "string", "description": "What a successful run looks like, so the user can tell success from failure."},
   "security_notes": {"type": "string", "description": "Anything destructive, credential-touching, or irreversible about this recipe. Say so plainly, or omit if genuinely none."},
   "collection_id": {"type": "string", "description": "Optional collection to file the recipe under. Omit unless the user named one - the recipe then goes to the 'AI Recipes' collection."},
   "commands": {"type": "array", "description": "One or more shell commands, run in order.",
     "items": {"type": "object", "properties": {
       "command_text": {"type": "string", "description": "Use {{variable_name}} placeholders for anything declared in `variables`."},
       "shell": {"type": "string", "description": "e.g. 'bash', 'powershell', 'sh'. Optional."},
       "working_directory": {"type": "string", "description": "Optional directory to run this command in."}},
       "required": ["command_text"]}},
   "variables": {"type": "array", "description": "Placeholders the user fills in at run time. Reference them in command_text as {{name}}.",
     "items": {"type": "object", "properties": {
       "name": {"type": "string", "description": "Alphanumerics and underscores only."},
       "label": {"type": "string", "description": "Human-readable prompt shown to the user."},
       "var_type": {"type": "string", "description": "'text' (default), 'number', 'select', 'boolean'."},
       "default_value": {"type": "string"},
       "options": {"type": "array", "items": {"type": "string"}, "description": "Allowed values, for var_type 'select'."},
       "required": {"type": "boolean"}},
       "required": ["name"]}}},
   "required": ["title", "commands"]}},

{"name": "list_active_ports",
 "description": "List active/listening network ports on this machine, with the owning process name and PID.",
 "input_schema": {"type": "object", "properties": {}}},

{"name": "check_command_safety",
 "description": "Check whether a shell command is considered safe by Tarnwick's safety gate before recommending it. Returns a verdict and any warnings.",
 "input_schema": {"type": "object", "properties": {
   "command": {"type": "string"}},
   "required": ["command"]}},

{"name": "run_command",
 "description": "Run a shell command on the user's machine and return its stdout/stderr/exit code. State-changing - requires explicit user approval before it runs.",
 "input_schema": {"type": "object", "properties": {
   "command": {"type": "string"},
   "cwd": {"type": "string", "description": "Optional working directory."}},
   "required": ["command"]}},

{"name": "kill_process",
 "description": "Terminate a running process by PID. Destructive - requires explicit user approval before it runs.",
 "input_schema": {"type": "object", "properties": {
   "pid": {"type": "integer"}},
   "required": ["pid"]}},

{"name": "run_recipe",
 "description": "Run every command in a saved recipe, in order, stopping at the first failure. Requires explicit user approval before it runs.",
 "input_schema": {"type": "object", "properties": {
   "recipe_id": {"type": "string"}},
   "required": ["recipe_id"]}}
])json";

// Five context tools. The stated defaults and caps line up with context_tools.cpp:
// get_recent_executions falls back to kDefaultExecutionLimit (10) and leaves the cap to the store,
// while get_terminal_buffer falls back to 100 lines and clamps to 1..1000 itself.
// save_execution_as_recipe requires execution_id and title, both read with required_str. A
// command_override that is absent, not a string or blank leaves the recorded command text in
// place, because opt_str returns none for all three. Its variables are read by parse_variables
// inside save_agent_recipe.
constexpr std::string_view kContextTools = R"json([
{"name": "get_recent_executions",
 "description": "List the commands the user has recently run through Tarnwick, newest first, with exit codes. Call this FIRST whenever the user refers to a command by context rather than by text - 'that command', 'what I just ran', 'the one that failed'. Returns summaries only; use `get_execution` for full output.",
 "input_schema": {"type": "object", "properties": {
   "limit": {"type": "integer", "description": "How many to return. Default 10, maximum 200."}}}},

{"name": "get_execution",
 "description": "Fetch one execution-history entry in full, including captured stdout and stderr (truncated if very large). Use after `get_recent_executions` to inspect a specific run.",
 "input_schema": {"type": "object", "properties": {
   "execution_id": {"type": "string"}},
   "required": ["execution_id"]}},

{"name": "list_terminal_sessions",
 "description": "List the terminal sessions currently open in Tarnwick, with their working directory. Commands typed directly into a terminal are NOT in the execution history - use `get_terminal_buffer` to read them.",
 "input_schema": {"type": "object", "properties": {}}},

{"name": "get_terminal_buffer",
 "description": "Read the recent scrollback of an open terminal session, with ANSI escapes stripped. This is how you see commands the user typed straight into the shell rather than running through Tarnwick.",
 "input_schema": {"type": "object", "properties": {
   "session_id": {"type": "string", "description": "Terminal session id from `list_terminal_sessions`."},
   "lines": {"type": "integer", "description": "How many trailing lines to return. Default 100, maximum 1000."}},
   "required": ["session_id"]}},

{"name": "save_execution_as_recipe",
 "description": "Turn a past execution into a saved recipe in one step - the command text, shell and working directory are taken from the history entry, and you supply the explanation. This is the right tool for 'save that command as a recipe'. Non-destructive.",
 "input_schema": {"type": "object", "properties": {
   "execution_id": {"type": "string", "description": "From `get_recent_executions`."},
   "title": {"type": "string"},
   "description": {"type": "string", "description": "What the command does and why the user ran it."},
   "technology": {"type": "string"},
   "syntax": {"type": "string", "description": "The general form, with each flag explained."},
   "expected_output": {"type": "string", "description": "What success looks like. Base it on what the run actually produced."},
   "security_notes": {"type": "string"},
   "variables": {"type": "array", "description": "Optional. To parameterise the command, declare variables here and pass `command_override` with {{name}} placeholders substituted in.",
     "items": {"type": "object", "properties": {
       "name": {"type": "string"},
       "label": {"type": "string"},
       "var_type": {"type": "string"},
       "default_value": {"type": "string"},
       "options": {"type": "array", "items": {"type": "string"}},
       "required": {"type": "boolean"}},
       "required": ["name"]}},
   "command_override": {"type": "string", "description": "Replaces the recorded command text. Only for parameterising it with {{placeholders}} or fixing an obvious typo - do not silently change what the command does."}},
   "required": ["execution_id", "title"]}}
])json";

// Six workflow tools. As declared in args.hpp, parse_workflow_steps leaves out any step without a
// non-blank command_text, sets order_index from the step's position in the array, and treats a
// retry_count outside the signed 32-bit range as not given. The listed values for shell,
// on_failure and condition, and the 0-10 retry range, are text written for the agent; the
// catalogue enforces none of them, since it is only descriptive.
constexpr std::string_view kWorkflowTools = R"json([
{"name": "list_workflows",
 "description": "List the user's saved workflows with their steps. A workflow is an ordered command sequence where each step has its own failure policy and can be conditional on the previous step.",
 "input_schema": {"type": "object", "properties": {}}},

{"name": "get_workflow",
 "description": "Fetch one workflow in full, including every step's command, failure policy and condition.",
 "input_schema": {"type": "object", "properties": {
   "workflow_id": {"type": "string"}},
   "required": ["workflow_id"]}},

{"name": "create_workflow",
 "description": "Save a new workflow. Use this - not create_recipe - when the sequence needs control flow: a step that only runs if the previous one succeeded, a cleanup step that runs when something failed, or a flaky step worth retrying. Non-destructive; saving does not run anything.",
 "input_schema": {"type": "object", "properties": {
   "name": {"type": "string"},
   "description": {"type": "string", "description": "What the whole sequence accomplishes."},
   "steps": {"type": "array", "description": "Steps in execution order.",
     "items": {"type": "object", "properties": {
       "name": {"type": "string", "description": "Short label, e.g. 'Build image'."},
       "command_text": {"type": "string"},
       "shell": {"type": "string", "description": "'default', 'powershell', 'cmd', 'bash', 'zsh', 'sh'."},
       "working_directory": {"type": "string"},
       "on_failure": {"type": "string", "description": "'abort' (default) stops the run, 'continue' carries on to the next step, 'retry' re-runs up to retry_count more times and then stops the run if it still fails. Only 'continue' lets a failed step be followed by more work."},
       "retry_count": {"type": "integer", "description": "Extra attempts when on_failure is 'retry'. 0-10."},
       "condition": {"type": "string", "description": "'always' (default), 'on_success' or 'on_failure' - evaluated against the PREVIOUS step. Ignored for the first step."},
       "timeout_ms": {"type": "integer"}},
       "required": ["name", "command_text"]}}},
   "required": ["name", "steps"]}},

{"name": "update_workflow",
 "description": "Replace a saved workflow's name, description and steps. The step list is replaced wholesale, so send every step you want kept, not just the changed ones.",
 "input_schema": {"type": "object", "properties": {
   "workflow_id": {"type": "string"},
   "name": {"type": "string"},
   "description": {"type": "string"},
   "steps": {"type": "array",
     "items": {"type": "object", "properties": {
       "name": {"type": "string"},
       "command_text": {"type": "string"},
       "shell": {"type": "string"},
       "working_directory": {"type": "string"},
       "on_failure": {"type": "string"},
       "retry_count": {"type": "integer"},
       "condition": {"type": "string"},
       "timeout_ms": {"type": "integer"}},
       "required": ["name", "command_text"]}}},
   "required": ["workflow_id", "name", "steps"]}},

{"name": "dry_run_workflow",
 "description": "Check every step of a workflow against Tarnwick's safety gate WITHOUT running anything. Call this before proposing a run so you can tell the user what it will do and flag anything destructive.",
 "input_schema": {"type": "object", "properties": {
   "workflow_id": {"type": "string"}},
   "required": ["workflow_id"]}},

{"name": "run_workflow",
 "description": "Execute a workflow's steps in order, honouring each step's condition and failure policy. State-changing - requires explicit user approval before it runs.",
 "input_schema": {"type": "object", "properties": {
   "workflow_id": {"type": "string"}},
   "required": ["workflow_id"]}}
])json";

}  // namespace

// Each group accessor parses its text again on every call, so callers get an independent array
// they may change or move from.
json::Json recipe_tool_schemas() { return read_group(kRecipeTools); }
json::Json context_tool_schemas() { return read_group(kContextTools); }
json::Json workflow_tool_schemas() { return read_group(kWorkflowTools); }

// Joins the three groups into one array in a fixed order: recipe and command tools, then context
// tools, then workflow tools. A group that failed to parse adds nothing, so the result then has
// fewer than 18 entries rather than being an error.
json::Json tool_schemas() {
  // The groups are held in a local array so that their elements can be moved into the catalogue
  // instead of copied; nothing reads them afterwards.
  json::Json groups[] = {recipe_tool_schemas(), context_tool_schemas(), workflow_tool_schemas()};
  json::Json catalogue = json::Json::array();
  // get_ref gives a reference to the underlying array storage, so push_back appends in place.
  // Asking for array_t cannot mismatch here, because catalogue was just made an array and
  // read_group only returns arrays.
  auto& tools = catalogue.get_ref<json::Json::array_t&>();
  for (auto& group : groups) {
    // Elements are moved one by one in group order, which keeps the catalogue order equal to the
    // text order within each group.
    for (auto& tool : group.get_ref<json::Json::array_t&>()) tools.push_back(std::move(tool));
  }
  // Returned by value; the moved-from groups end with this call.
  return catalogue;
}

}  // namespace tarnwick
