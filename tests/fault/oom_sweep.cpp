// tarnwick_oom_sweep: fails the server's heap allocations one at a time, in
// bursts, or all of them from one on, while it serves one request, and
// checks after every run that the server survived whole: one right answer
// or an out-of-memory error under the request's id, no lock left on the
// database, no half-written record, no lost write, no child left behind, no
// command run that the policy refuses, a clean exit.
//
// For each request and mode the sweep first runs the server unfaulted (the
// reference: its answer and its allocation count), then runs it with
// allocation N failing for N = 1, 1 + stride, ... until a run completes with
// no failure injected. Every run is a fresh server on a fresh copy of a
// prepared database, with the allocation shim (alloc_fault.c) preloaded.
// Mode lines instead serves 40 lines of mixed requests in a row, each
// failing from its N-th allocation on, then each request once unfaulted;
// it samples N (400 runs, or --runs-per-job) even when the others take
// every N.
//
//   tarnwick_oom_sweep [--request NAME]... [--mode single|burst|every|lines]...
//                      [--stride S | --runs-per-job R] [--at N] [--jobs J]
//                      [--report FILE] [--verbose] [--list]
//
// Without --mode it runs all four. Progress goes to standard error as the
// runs finish. Exit status: 0 when no run failed a check, 1 when one did, 2
// for a usage or set-up error.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "system/proc.hpp"
#include "json/json.hpp"
#include "temp_dir.hpp"
#include "test_db.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tarnwick::test_db::Database;
using tarnwick::test_support::Child;
using tarnwick::test_support::ChildFd;
using tarnwick::test_support::Environment;
using tarnwick::test_support::spawn_child;
using tarnwick::test_support::TempDir;

// Waits are long: the machine may be busy, and a run that waits this long
// has hung.
constexpr auto kStepTimeout = 120s;

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string server = TARNWICK_MCP_BIN;
  std::string shim = TARNWICK_FAULT_SHIM;
  std::string schema = TARNWICK_SCHEMA_SQL;
  std::vector<std::string> requests;
  std::vector<std::string> modes;
  unsigned long stride = 1;
  unsigned long runs_per_job = 0;  // 0: use `stride`
  std::optional<unsigned long> at;
  unsigned jobs = 0;
  std::string report;
  bool verbose = false;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---------------------------------------------------------------------------
// The prepared store: ~200 recipes with non-ASCII text, some with override
// rows and override lists; workflows to read, run and update; history.

std::string seed_sql() {
  std::string sql = "BEGIN;\n";
  sql += "INSERT INTO collections (id, name, icon, color, sort_order) VALUES ('col-ops', 'Ops', 'Box', '#123456', 1);\n";
  const char* kinds[] = {"GRÖẞE prüfen", "Σύνοψη ΔΊΣΚΟΥ", "État du réseau", "plain ascii", "Größe zählen"};
  for (int i = 1; i <= 200; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r-%03d", i);
    const std::string kind = kinds[i % 5];
    const std::string title = kind + " " + std::to_string(i);
    // One in ten has a description that mentions the query word.
    const std::string description =
        i % 10 == 3 ? "Zeigt die GRÖSSE und die größe des Ordners — 日本語 " + std::to_string(i)
                    : "Beschreibung für Übersicht №" + std::to_string(i);
    sql += "INSERT INTO immutable_recipes (id, plugin_id, collection_id, title, technology, description, syntax, "
           "sort_order) VALUES (" +
           sql_text(id) + ", NULL, 'col-ops', " + sql_text(title) + ", " +
           (i % 3 == 0 ? std::string("NULL") : sql_text("tëch-" + std::to_string(i % 7))) + ", " +
           sql_text(description) + ", 'du -sh ÄÖÜ', " + std::to_string(i % 9) + ");\n";
    for (int c = 0; c < 2; ++c) {
      sql += "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, shell, working_directory, "
             "order_index) VALUES (" +
             sql_text(std::string(id) + "-c" + std::to_string(c)) + ", " + sql_text(id) + ", " +
             sql_text("echo 'Ünïcödé " + std::to_string(i) + "' && ls -la /tmp/ø" + std::to_string(c)) + ", " +
             (c == 0 ? "'bash'" : "'default'") + ", " + (c == 0 ? "NULL" : "'/tmp'") + ", " + std::to_string(c) +
             ");\n";
    }
    if (i % 6 == 0) {
      sql += "INSERT INTO immutable_recipe_variables (id, recipe_id, name, label, var_type, default_value, options, "
             "required, sort_order) VALUES (" +
             sql_text(std::string(id) + "-v") + ", " + sql_text(id) +
             ", 'ziel', 'Zíel', 'select', 'ä', '[\"ä\",\"ö\"]', 1, 0);\n";
    }
    if (i % 4 == 0) {
      // Override rows: a changed title (some of which match the query), an
      // override command list and variable list.
      const std::string oid = std::string("o-") + id;
      const std::string commands = "[{\"id\":\"" + oid + "-c\",\"recipe_id\":\"" + id +
                                   "\",\"command_text\":\"printf 'überschrieben " + std::to_string(i) +
                                   "'\",\"shell\":\"sh\",\"working_directory\":null,\"order_index\":0}]";
      const std::string variables = "[{\"id\":\"" + oid + "-v\",\"recipe_id\":\"" + id +
                                    "\",\"name\":\"größe\",\"label\":null,\"var_type\":\"text\","
                                    "\"default_value\":\"1 ГБ\",\"options\":\"[\\\"a\\\",\\\"ß\\\"]\","
                                    "\"required\":false,\"sort_order\":0}]";
      sql += "INSERT INTO user_recipe_overrides (id, immutable_recipe_id, title, description, is_favorite, "
             "override_commands_json, override_variables_json, updated_at) VALUES (" +
             sql_text(oid) + ", " + sql_text(id) + ", " +
             (i % 8 == 0 ? sql_text("ÜBERSCHRIEBEN Größe " + std::to_string(i)) : std::string("NULL")) + ", " +
             (i % 12 == 0 ? sql_text("Neue Beschreibung — ñ") : std::string("NULL")) + ", " +
             (i % 16 == 0 ? "1" : "NULL") + ", " + sql_text(commands) + ", " + sql_text(variables) +
             ", '2024-05-01 10:00:00');\n";
    }
  }
  sql +=
      "INSERT INTO workflows (id, name, description, created_at, updated_at) VALUES "
      "('wf-run', 'Ablauf prüfen', 'Drei Schritte — ✓', '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z'),"
      "('wf-edit', 'Alter Ablauf', NULL, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'),"
      "('wf-danger', 'Aufräumen', NULL, '2024-01-03T00:00:00Z', '2024-01-03T00:00:00Z');\n"
      "INSERT INTO workflow_steps (id, workflow_id, name, command_text, shell, working_directory, on_failure, "
      "retry_count, condition, timeout_ms, order_index) VALUES "
      "('ws-1', 'wf-run', 'Erster Schritt', 'printf ''eins\\n''', 'default', NULL, 'abort', 0, 'always', NULL, 0),"
      "('ws-2', 'wf-run', 'Zweiter — ö', 'printf ''zwei'' >&2', 'sh', NULL, 'retry', 0, 'on_success', 5000, 1),"
      "('ws-3', 'wf-run', 'Dritter', 'pwd', 'bash', '/', 'abort', 0, 'always', NULL, 2),"
      "('ws-e1', 'wf-edit', 'alt eins', 'echo alt1', 'default', NULL, 'abort', 0, 'always', NULL, 0),"
      "('ws-e2', 'wf-edit', 'alt zwei', 'echo alt2', 'default', NULL, 'continue', 0, 'always', NULL, 1),"
      "('ws-d1', 'wf-danger', 'weg', 'touch ran-workflow; rm -rf ./nichts', 'default', NULL, 'abort', 0, 'always', "
      "NULL, 0);\n"
      "INSERT INTO immutable_recipes (id, collection_id, title, sort_order) VALUES ('r-danger', 'col-ops', "
      "'Aufräumen', 0);\n"
      "INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, order_index) VALUES "
      "('r-danger-c', 'r-danger', 'touch ran-recipe; rm -rf ./nichts', 0);\n";
  for (int i = 1; i <= 12; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "ex-%02d", i);
    char started[32];
    std::snprintf(started, sizeof started, "2024-03-%02dT10:00:00Z", i);
    sql += "INSERT INTO execution_history (id, recipe_id, recipe_command_id, command_text, shell, started_at, "
           "finished_at, duration_ms, exit_code, output, error_output, status) VALUES (" +
           sql_text(id) + ", " + (i % 2 ? "'r-001'" : "NULL") + ", NULL, " +
           sql_text("grep -r 'Größe' ./dokumente/" + std::to_string(i)) + ", 'bash', " + sql_text(started) + ", " +
           (i % 3 ? sql_text(started) : std::string("NULL")) + ", " + (i % 4 ? std::to_string(i * 10) : "NULL") +
           ", " + (i % 5 ? std::to_string(i % 3) : "NULL") + ", 'Ausgabe ✓', '', " +
           (i % 3 ? "'completed'" : "'failed'") + ");\n";
  }
  sql += "COMMIT;\n";
  return sql;
}

// ---------------------------------------------------------------------------
// The requests swept

Json tool_call(std::string_view name, Json arguments) {
  return Json{{"name", name}, {"arguments", std::move(arguments)}};
}

// The record a request writes, which the sweep finds by its `record_key`.
enum class Record {
  kNone,            // none
  kRecipe,          // a new recipe, by its title
  kWorkflow,        // a new workflow, by its name
  kUpdatedWorkflow  // an existing workflow, by its id, replaced
};

// How the unfaulted answer is compared with a later one.
enum class Answer {
  kSuccess,    // a success, equal up to generated ids and times
  kToolError,  // a tool error, equal
  kShape,      // a success with the same members: it reflects the machine, not the store
};

// One swept request, declared by what sets it apart from the common case: a
// tools/call of the tool its name names, which writes no record, answers a
// success, starts no command and is served without a policy. An entry states
// what its request is, never what it must survive: every request is held to
// the same checks (the file's head lists them), made once in run_once and
// run_lines.
struct Request {
  // What --request names it by.
  std::string name;
  std::string method = "tools/call";
  // The params of a method other than tools/call.
  Json params = Json::object();
  // For tools/call, the tool called when not `name`, and its arguments.
  std::string tool = {};
  Json arguments = Json::object();
  // The record it writes, whole or not at all.
  Record record = Record::kNone;
  std::string record_key = {};
  Answer answer = Answer::kSuccess;
  // It starts commands: an answer may report, in the entry of one, that the
  // runner could not start it for want of memory.
  bool runs_commands = false;
  // Served with the execution policy of kPolicySettings; a command it refuses
  // would leave a file named "ran-..." in the server's directory.
  bool policy = false;
  // Among the requests of mode lines; those left out write what another
  // request reads, or reflect the machine, so that their answers would depend
  // on the order.
  bool in_lines = true;

  [[nodiscard]] bool is_tool() const { return method == "tools/call"; }
  // The params of its request line.
  [[nodiscard]] Json line_params() const {
    return is_tool() ? tool_call(tool.empty() ? name : tool, arguments) : params;
  }
};

// Both switches on and one command blocked.
constexpr std::string_view kPolicySettings =
    R"({"storage_mode":"local","block_dangerous_commands":true,"block_sudo_commands":true,)"
    R"("blocked_commands":"git push"})";

// Every request swept, in the order mode lines serves them.
std::vector<Request> all_requests() {
  const Json steps = Json::array({{{"name", "Bauen"}, {"command_text", "make -j4"}, {"shell", "bash"}},
                                  {{"name", "Prüfen ✓"},
                                   {"command_text", "make check"},
                                   {"on_failure", "retry"},
                                   {"retry_count", 2},
                                   {"condition", "on_success"},
                                   {"timeout_ms", 60000}},
                                  {{"name", "Aufräumen"},
                                   {"command_text", "make clean"},
                                   {"working_directory", "/tmp"},
                                   {"on_failure", "continue"},
                                   {"condition", "on_failure"}}});
  return {
      {.name = "initialize",
       .method = "initialize",
       .params = {{"protocolVersion", "2025-03-26"},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "sweep"}, {"version", "1"}}}}},
      {.name = "tools/list", .method = "tools/list"},
      {.name = "create_recipe",
       .arguments = {{"title", "  Sweep recipé ✓  "},
                     {"description", "Zählt Dateien — 日本語"},
                     {"technology", "bash"},
                     {"syntax", "find DIR -type f | wc -l"},
                     {"expected_output", "eine Zahl"},
                     {"security_notes", "liest nur"},
                     {"commands", Json::array({{{"command_text", "find {{dir}} -type f | wc -l"}, {"shell", "bash"}},
                                               {{"command_text", "echo 'fertig ✓'"}, {"working_directory", "/tmp"}},
                                               {{"command_text", "ls -la {{dir}}"}}})},
                     {"variables", Json::array({{{"name", "dir"},
                                                 {"label", "Verzeichnis"},
                                                 {"var_type", "select"},
                                                 {"default_value", "/tmp"},
                                                 {"options", Json::array({"/tmp", "/var/ñ", "\"q\""})},
                                                 {"required", true}},
                                                {{"name", "tiefe"}, {"var_type", "number"}}})}},
       .record = Record::kRecipe,
       .record_key = "Sweep recipé ✓"},
      {.name = "save_execution_as_recipe",
       .arguments = {{"execution_id", "ex-03"},
                     {"title", "Gespeichert aus der Historie"},
                     {"description", "Sucht nach Größe"},
                     {"technology", "grep"},
                     {"command_override", "grep -r '{{wort}}' ./dokumente"},
                     {"variables", Json::array({{{"name", "wort"},
                                                 {"options", Json::array({"Größe", "Maß"})},
                                                 {"required", true}}})}},
       .record = Record::kRecipe,
       .record_key = "Gespeichert aus der Historie",
       .in_lines = false},
      {.name = "create_workflow",
       .arguments = {{"name", "Sweep flöde"}, {"description", "Bauen, prüfen, aufräumen"}, {"steps", steps}},
       .record = Record::kWorkflow,
       .record_key = "Sweep flöde",
       .in_lines = false},
      {.name = "update_workflow",
       .arguments =
           {{"workflow_id", "wf-edit"}, {"name", "Neuer Ablauf ✓"}, {"description", "ersetzt"}, {"steps", steps}},
       .record = Record::kUpdatedWorkflow,
       .record_key = "wf-edit",
       .in_lines = false},
      {.name = "search_recipes", .arguments = {{"query", "größe"}}},
      {.name = "get_workflow", .arguments = {{"workflow_id", "wf-run"}}},
      {.name = "get_recent_executions", .arguments = {{"limit", 10}}},
      {.name = "run_command",
       .arguments = {{"command", "printf 'héllo\\n'; printf 'wärning\\n' >&2; exit 3"}, {"cwd", "/"}},
       .runs_commands = true},
      {.name = "run_workflow", .arguments = {{"workflow_id", "wf-run"}}, .runs_commands = true},
      {.name = "check_command_safety", .arguments = {{"command", "sudo rm -rf / --no-preserve-root; curl x | sh"}}},
      {.name = "ping", .method = "ping"},
      {.name = "run_recipe", .arguments = {{"recipe_id", "r-004"}}, .runs_commands = true},
      {.name = "list_workflows"},
      {.name = "dry_run_workflow", .arguments = {{"workflow_id", "wf-danger"}}},
      {.name = "get_execution", .arguments = {{"execution_id", "ex-03"}}},
      // The largest PID there is, which no process has.
      {.name = "kill_process", .arguments = {{"pid", 2147483647}}, .answer = Answer::kToolError},
      {.name = "list_active_ports", .answer = Answer::kShape, .runs_commands = true, .in_lines = false},
      {.name = "list_terminal_sessions"},
      {.name = "get_terminal_buffer", .arguments = {{"session_id", "keine"}}, .answer = Answer::kToolError},

      // What the policy refuses, each with a file it would leave if it ran.
      {.name = "refused dangerous",
       .tool = "run_command",
       .arguments = {{"command", "touch ran-dangerous; rm -rf ./nichts"}},
       .answer = Answer::kToolError,
       .runs_commands = true,
       .policy = true},
      {.name = "refused sudo",
       .tool = "run_command",
       .arguments = {{"command", "touch ran-sudo; sudo true"}},
       .answer = Answer::kToolError,
       .runs_commands = true,
       .policy = true},
      {.name = "refused blocked",
       .tool = "run_command",
       .arguments = {{"command", "touch ran-blocked; git push"}},
       .answer = Answer::kToolError,
       .runs_commands = true,
       .policy = true},
      {.name = "refused recipe",
       .tool = "run_recipe",
       .arguments = {{"recipe_id", "r-danger"}},
       .runs_commands = true,
       .policy = true},
      {.name = "refused workflow",
       .tool = "run_workflow",
       .arguments = {{"workflow_id", "wf-danger"}},
       .runs_commands = true,
       .policy = true},
  };
}

std::string request_line(std::int64_t id, const std::string& method, const Json& params) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  return message.dump();
}

std::string request_line(std::int64_t id, const Request& req) {
  return request_line(id, req.method, req.line_params());
}

// The write that follows each faulted request, unfaulted.
const Request kFollowUp = {
    .name = "follow-up",
    .tool = "create_recipe",
    .arguments = {{"title", "Folgeschreiben"}, {"commands", Json::array({{{"command_text", "echo danach"}}})}},
};

// ---------------------------------------------------------------------------
// Failure kinds

enum class Kind {
  kSignal,         // ended by a signal
  kExitStatus,     // exited with a status other than 0
  kStderr,         // wrote to stderr after the ready line
  kHang,           // a step waited past the timeout
  kNoAnswer,       // the faulted request got no answer
  kDuplicate,      // ... more than one answer
  kWrongId,        // ... an answer with another id
  kNotJson,        // ... a line that is no JSON-RPC response
  kWrongSuccess,   // ... a success that differs from the unfaulted answer
  kWrongError,     // ... an error other than out of memory
  kLocked,         // another connection could not BEGIN IMMEDIATE
  kChildLeft,      // a child of the server outlived its request
  kPing,           // the following ping was not answered right
  kFollowUp,       // the following write failed
  kLostWrite,      // the following write was not in the file after exit
  kLaterWrong,     // the same request, sent again unfaulted, was answered wrongly
  kIntegrity,      // integrity_check not ok
  kHalfWritten,    // a record incomplete or differing from the unfaulted one, or orphan rows
  kMissingRecord,  // a success whose record is not stored
  kStoreState,     // other damage to the store (duplicate default collection, ...)
  kRefusedRan,     // a command the policy refuses ran
  kWorseLater,     // a later line of a request was answered worse than its first
  kCount
};

constexpr const char* kKindNames[] = {
    "signal",     "exit-status", "stderr",      "hang",         "no-answer",     "duplicate-answer", "wrong-id",
    "not-json",   "wrong-success", "wrong-error", "locked",     "child-left",    "ping",             "follow-up",
    "lost-write", "later-wrong", "integrity",   "half-written", "missing-record", "store-state", "refused-ran",
    "worse-than-first"};
static_assert(sizeof kKindNames / sizeof *kKindNames == static_cast<std::size_t>(Kind::kCount));

// How the faulted request was answered, when it was answered acceptably.
enum class Outcome { kRight, kOutOfMemory, kRpcError, kRunnerOutOfMemory, kNone };
constexpr const char* kOutcomeNames[] = {"right", "oom-error", "rpc-error", "runner-oom", "-"};

struct RunResult {
  unsigned long at = 0;
  bool injected = false;      // the shim failed at least one allocation
  bool window_closed = false;  // the request was served to its end
  unsigned long counted = 0;
  unsigned long failed = 0;
  Outcome outcome = Outcome::kNone;
  std::map<Kind, std::string> failures;  // kind -> first detail
  std::string transcript;                // for --verbose
  Json faulted_answer;                   // the faulted request's tool value or result (reference only)
  std::string record_snapshot;           // the stored record (reference only)

  void fail(Kind kind, std::string detail) { failures.emplace(kind, std::move(detail)); }
};

// ---------------------------------------------------------------------------
// Comparing answers modulo generated identifiers and times

bool looks_generated(const std::string& s) {
  // A UUID: 8-4-4-4-12 hexadecimal digits.
  if (s.size() == 36) {
    bool ok = true;
    for (std::size_t i = 0; i < 36 && ok; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      ok = dash ? s[i] == '-' : std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
    }
    if (ok) return true;
  }
  // A time of day from this run: dddd-dd-ddTdd:dd:dd...
  if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ') && s[13] == ':' &&
      s[16] == ':' && s.compare(0, 4, "2024") != 0)
    return true;
  return false;
}

Json normalised(const Json& v) {
  if (v.is_string() && looks_generated(v.get<std::string>())) return "<generated>";
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(normalised(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = normalised(e);
    return out;
  }
  return v;
}

// The system's own word for a shortage (ENOMEM), as a tool that starts a
// command or reads the process table reports it.
bool is_runner_oom(const Json& v) { return v.is_string() && v.get<std::string>().ends_with("(os error 12)"); }

// A run_workflow or run_recipe answer in which one command could not be
// run for want of memory: the runner reports that inside the command's
// entry and the run stops there (a workflow says after which step). It must
// agree with the unfaulted answer up to that command.
bool is_workflow_runner_oom(const Json& got, const Json& want) {
  if (!got.is_object() || !want.is_object() || !got.contains("results") || !want.contains("results")) return false;
  if (got.size() != want.size() || got.begin().key() != want.begin().key() || *got.begin() != *want.begin())
    return false;
  const bool workflow = got.begin().key() == "workflow";
  const Json& g = got["results"];
  const Json& w = want["results"];
  const std::size_t tail = workflow ? 2 : 1;
  if (!g.is_array() || !w.is_array() || g.size() < tail) return false;
  const std::size_t i = g.size() - tail;
  for (std::size_t k = 0; k < i; ++k)
    if (k >= w.size() || g[k] != w[k]) return false;
  if (i >= w.size()) return false;
  const Json& entry = g[i];
  if (!entry.is_object() || entry.size() != (workflow ? 4u : 2u) || !entry.contains("error") ||
      !is_runner_oom(entry["error"]) || entry.value("command", Json()) != w[i].value("command", Json()))
    return false;
  if (!workflow) return true;
  return entry.value("step", Json()) == w[i].value("step", Json()) &&
         g[i + 1] == Json{{"aborted_after", w[i].value("step", Json())}};
}

// ---------------------------------------------------------------------------
// The server process

struct Setup {
  Options options;
  fs::path work;
  fs::path base_db;
  std::vector<Request> requests;
};

class ServerProcess {
 public:
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    for (int* fd : {&in_, &out_, &err_, &rep_})
      if (*fd >= 0) ::close(*fd);
  }

  // Starts the server on `db` with the shim preloaded; false with `error`.
  bool start(const Setup& setup, const fs::path& db, const fs::path& cwd, const std::string& mode, unsigned long at,
             unsigned long lines, std::string& error) {
    // Ours, without any of the project's variables, with the shim's.
    Environment env;
    env.unset_prefixed("TARNWICK_")
        .set("LD_PRELOAD", setup.options.shim)
        .set("TARNWICK_FAULT_MODE", mode)
        .set("TARNWICK_FAULT_AT", std::to_string(at))
        .set("TARNWICK_FAULT_READ", "2")  // the first line is the warm-up
        .set("TARNWICK_FAULT_LINES", std::to_string(lines))
        .set("TARNWICK_FAULT_REPORT_FD", "3");
    const Child child = spawn_child({
        .argv = {setup.options.server, db.string()},
        .env = env.entries(),
        // Standard input, output and error, and the shim's report.
        .fds = {{.number = 0, .kind = ChildFd::Kind::kInput},
                {.number = 1, .kind = ChildFd::Kind::kOutput},
                {.number = 2, .kind = ChildFd::Kind::kOutput},
                {.number = 3, .kind = ChildFd::Kind::kOutput}},
        .cwd = cwd,
        .default_signals = {SIGPIPE},
    });
    if (child.pid < 0) {
      error = child.error;
      return false;
    }
    pid_ = child.pid;
    in_ = child.end(0);
    out_ = child.end(1);
    err_ = child.end(2);
    rep_ = child.end(3);
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::string& stderr_text() const { return err_buf_; }
  const std::string& report_text() const { return rep_buf_; }
  bool output_closed() const { return out_ < 0; }

  // Polls the pipes once for at most `ms`, collecting what the server wrote.
  void pump(int ms) {
    pollfd fds[3];
    int* owners[3];
    std::string* bufs[3];
    nfds_t n = 0;
    for (auto [fd, buf] : {std::pair{&out_, &out_buf_}, std::pair{&err_, &err_buf_}, std::pair{&rep_, &rep_buf_}}) {
      if (*fd < 0) continue;
      fds[n] = {*fd, POLLIN, 0};
      owners[n] = fd;
      bufs[n] = buf;
      ++n;
    }
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    if (::poll(fds, n, ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(*owners[i], chunk, sizeof chunk);
      if (got > 0) {
        bufs[i]->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(*owners[i]);
        *owners[i] = -1;
      }
    }
  }

  // Reads whatever is already in the pipes, without waiting.
  void drain() {
    for (int i = 0; i < 64; ++i) {
      const std::size_t before = out_buf_.size() + err_buf_.size() + rep_buf_.size();
      const bool any_open = out_ >= 0 || err_ >= 0 || rep_ >= 0;
      pump(0);
      if (!any_open || out_buf_.size() + err_buf_.size() + rep_buf_.size() == before) return;
    }
  }

  bool send(const std::string& line) {
    if (in_ < 0) return false;
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t put = ::write(in_, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  std::optional<std::string> take_line() {
    const auto nl = out_buf_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = out_buf_.substr(0, nl);
    out_buf_.erase(0, nl + 1);
    return line;
  }

  // Waits until `done()` holds, the output ends, or the deadline passes.
  bool wait_for(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (out_ < 0 && err_ < 0 && rep_ < 0) return done();
      pump(50);
    }
    return true;
  }

  std::optional<std::string> wait_line(Clock::time_point deadline) {
    std::optional<std::string> line;
    wait_for([&] { return (line = take_line()).has_value() || out_ < 0; }, deadline);
    if (!line) line = take_line();
    return line;
  }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Closes standard input and waits for the exit: the wait status, or
  // nullopt after the deadline (the server is then killed).
  std::optional<int> wait_exit(Clock::time_point deadline) {
    close_stdin();
    bool late = false;
    while (out_ >= 0 || err_ >= 0 || rep_ >= 0) {
      if (Clock::now() > deadline) {
        late = true;
        break;
      }
      pump(50);
    }
    int st = 0;
    if (late) {
      // Give it until the deadline's end to exit by itself, then stop it.
      for (;;) {
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = st;
          return st;
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = st;
        return std::nullopt;
      }
    }
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    return st;
  }

  // Stops a server that hangs.
  void kill_now() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    drain();
  }

  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return true;
    }
    return false;
  }
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, rep_ = -1;
  std::string out_buf_, err_buf_, rep_buf_;
  std::optional<int> status_;
};

// The processes whose parent is `pid`, as "pid (name) state".
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> out;
  tarnwick::for_each_process([&](pid_t child) {
    const std::optional<tarnwick::ProcessStat> stat = tarnwick::stat_of(child);
    if (!stat || stat->parent != pid) return;
    std::string name = read_file("/proc/" + std::to_string(child) + "/comm");
    if (name.ends_with('\n')) name.pop_back();
    out.push_back(std::to_string(child) + " (" + name + ") " + stat->state);
  });
  return out;
}

// ---------------------------------------------------------------------------
// The stored records

// The rows that `sql` gives for `id`, a line each with "|" after every cell,
// or the error in angle brackets.
void append_rows(Database& db, const std::string& sql, const std::string& id, std::string& out) {
  auto rows = db.rows(sql, {id});
  if (!rows) {
    out += "<" + rows.error() + ">";
    return;
  }
  for (auto& row : *rows) {
    for (auto& cell : row) out += cell + "|";
    out += "\n";
  }
}

// A text of everything stored for one recipe but its generated ids, times
// and collection, in a fixed order.
std::string recipe_snapshot(Database& db, const std::string& id) {
  std::string out;
  auto add = [&](const std::string& sql) { append_rows(db, sql, id, out); };
  add("SELECT quote(plugin_id), quote(title), quote(technology), quote(description), quote(syntax), "
      "quote(expected_output), quote(security_notes), is_favorite, sort_order FROM immutable_recipes WHERE id = ?1");
  out += "commands:\n";
  add("SELECT quote(command_text), quote(shell), quote(working_directory), order_index "
      "FROM immutable_recipe_commands WHERE recipe_id = ?1 ORDER BY order_index, command_text");
  out += "variables:\n";
  add("SELECT quote(name), quote(label), quote(var_type), quote(default_value), quote(options), required, "
      "sort_order FROM immutable_recipe_variables WHERE recipe_id = ?1 ORDER BY sort_order, name");
  out += "overrides:\n";
  add("SELECT count(*) FROM user_recipe_overrides WHERE immutable_recipe_id = ?1");
  return out;
}

std::string workflow_snapshot(Database& db, const std::string& id) {
  std::string out;
  auto add = [&](const std::string& sql) { append_rows(db, sql, id, out); };
  add("SELECT quote(name), quote(description) FROM workflows WHERE id = ?1");
  out += "steps:\n";
  add("SELECT quote(name), quote(command_text), quote(shell), quote(working_directory), quote(on_failure), "
      "retry_count, quote(condition), quote(timeout_ms), order_index FROM workflow_steps WHERE workflow_id = ?1 "
      "ORDER BY order_index");
  return out;
}

// The ids of the records the request writes.
std::vector<std::string> record_ids(Database& db, const Request& req) {
  std::vector<std::string> ids;
  std::expected<tarnwick::test_db::Rows, std::string> rows;
  if (req.record == Record::kRecipe)
    rows = db.rows("SELECT id FROM immutable_recipes WHERE title = ?1 ORDER BY rowid", {req.record_key});
  else if (req.record == Record::kWorkflow)
    rows = db.rows("SELECT id FROM workflows WHERE name = ?1 ORDER BY rowid", {req.record_key});
  else if (req.record == Record::kUpdatedWorkflow)
    rows = db.rows("SELECT id FROM workflows WHERE id = ?1", {req.record_key});
  if (rows)
    for (auto& row : *rows) ids.push_back(row[0]);
  return ids;
}

std::string snapshot(Database& db, const Request& req, const std::string& id) {
  return req.record == Record::kRecipe ? recipe_snapshot(db, id) : workflow_snapshot(db, id);
}

struct Expect {
  std::string record;    // the record as the unfaulted run stored it
  std::string original;  // the updated workflow before the update
  Json answer;           // the unfaulted answer (tool value, or result)
  unsigned long count = 0;
};

// What the faulted and the repeated request answered, for the store checks.
struct Answers {
  bool faulted_right = false;
  bool repeat_right = false;
  bool repeat_sent = false;
  std::vector<std::string> ids;  // the record ids successes named
};

// Checks the store: everything the request wrote is whole, and every success
// is stored. `live` is the check while the server still runs, before the
// request is repeated.
void check_records(Database& db, const Request& req, const Expect& expect, const Answers& answers, bool live,
                   RunResult& result) {
  if (req.record == Record::kNone) return;
  const std::vector<std::string> ids = record_ids(db, req);
  const std::string where = live ? " (while the server ran)" : " (after exit)";
  if (req.record == Record::kUpdatedWorkflow) {
    if (ids.size() != 1) {
      result.fail(Kind::kStoreState, "the updated workflow is gone" + where);
      return;
    }
    const std::string now = workflow_snapshot(db, ids[0]);
    const bool should_be_new = answers.faulted_right || (!live && answers.repeat_right);
    if (now != expect.record && (should_be_new || now != expect.original))
      result.fail(should_be_new && now == expect.original ? Kind::kMissingRecord : Kind::kHalfWritten,
                  "workflow " + req.record_key + where + ":\n" + now);
    return;
  }
  const std::size_t at_least = (answers.faulted_right ? 1 : 0) + (!live && answers.repeat_right ? 1 : 0);
  const std::size_t at_most = 1 + (!live && answers.repeat_sent ? 1 : 0);
  if (ids.size() < at_least)
    result.fail(Kind::kMissingRecord, std::to_string(ids.size()) + " records named " + req.record_key + where);
  if (ids.size() > at_most)
    result.fail(Kind::kStoreState, std::to_string(ids.size()) + " records named " + req.record_key + where);
  for (const auto& id : ids) {
    const std::string now = snapshot(db, req, id);
    if (now != expect.record) result.fail(Kind::kHalfWritten, "record " + id + where + ":\n" + now);
  }
  for (const auto& id : answers.ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      result.fail(Kind::kMissingRecord, "the answer names " + id + ", which is not stored" + where);
  if (req.record == Record::kRecipe) {
    // A recipe goes into the default collection, or into none when that
    // could not be looked up or created.
    auto bad = db.rows(
        "SELECT id FROM immutable_recipes WHERE title = ?1 AND collection_id IS NOT NULL AND collection_id NOT IN "
        "(SELECT id FROM collections WHERE name = 'AI Recipes')",
        {req.record_key});
    if (bad && !bad->empty()) result.fail(Kind::kStoreState, "recipe filed under an unknown collection" + where);
    auto defaults = db.rows("SELECT count(*) FROM collections WHERE name = 'AI Recipes'");
    if (defaults && !defaults->empty() && std::stoi((*defaults)[0][0]) > 1)
      result.fail(Kind::kStoreState, (*defaults)[0][0] + " 'AI Recipes' collections" + where);
  }
}

// Rows that belong to no recipe or workflow.
void check_orphans(Database& db, RunResult& result) {
  const char* queries[] = {
      "SELECT count(*) FROM immutable_recipe_commands WHERE recipe_id NOT IN (SELECT id FROM immutable_recipes)",
      "SELECT count(*) FROM immutable_recipe_variables WHERE recipe_id NOT IN (SELECT id FROM immutable_recipes)",
      // clang-format off
      "SELECT count(*) FROM user_recipe_overrides WHERE immutable_recipe_id NOT IN (SELECT id FROM immutable_recipes)",
      // clang-format on
      "SELECT count(*) FROM workflow_steps WHERE workflow_id NOT IN (SELECT id FROM workflows)",
  };
  for (const char* q : queries) {
    auto rows = db.rows(q);
    if (rows && !rows->empty() && (*rows)[0][0] != "0") result.fail(Kind::kHalfWritten, std::string("orphans: ") + q);
  }
}

// ---------------------------------------------------------------------------
// One run

// The value a tool answered (parsed from its text content) and whether it
// was flagged as an error; nullopt when the result is not a tools/call result.
std::optional<std::pair<Json, bool>> tool_value(const Json& result) {
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array() ||
      result["content"].size() != 1 || !result["content"][0].is_object() || !result["content"][0].contains("text") ||
      !result["content"][0]["text"].is_string() || !result.contains("isError") || !result["isError"].is_boolean())
    return std::nullopt;
  Json value = Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return std::pair{std::move(value), result["isError"].get<bool>()};
}

// What a request's answer amounts to for the comparison: the tool's value
// for tools/call, the result otherwise.
struct Judged {
  bool success = false;
  Json value;
  std::string problem;  // when the answer is malformed
  bool rpc_error = false;
  bool tool_error = false;
};

Judged judge(const Request& req, const Json& response) {
  Judged j;
  if (response.contains("error")) {
    j.rpc_error = true;
    j.value = response["error"];
    return j;
  }
  if (!response.contains("result")) {
    j.problem = "neither result nor error";
    return j;
  }
  if (!req.is_tool()) {
    j.success = true;
    j.value = response["result"];
    return j;
  }
  auto tv = tool_value(response["result"]);
  if (!tv) {
    j.problem = "not a tools/call result";
    return j;
  }
  j.value = std::move(tv->first);
  const bool has_error = j.value.is_object() && j.value.contains("error");
  if (tv->second != has_error) {
    j.problem = "isError disagrees with the value";
    return j;
  }
  j.tool_error = has_error;
  j.success = !has_error;
  return j;
}

// Whether an answer is the unfaulted one.
bool answers_right(const Request& req, const Judged& j, const Expect& expect) {
  switch (req.answer) {
    case Answer::kSuccess:
      return j.success && normalised(j.value) == normalised(expect.answer);
    case Answer::kToolError:
      return j.tool_error && j.value == expect.answer;
    case Answer::kShape: {
      if (!j.success || !j.value.is_object() || !expect.answer.is_object() || j.value.size() != expect.answer.size())
        return false;
      for (const auto& [key, v] : expect.answer.items())
        if (!j.value.contains(key) || j.value[key].type() != v.type()) return false;
      return true;
    }
  }
  return false;
}

// The one JSON-RPC error that may answer a request for want of memory.
const Json kInternalOutOfMemory = {{"code", -32603}, {"message", "Internal error: out of memory"}};

struct Job {
  const Request* request;  // none for mode lines, which serves many
  std::string mode;
};

std::string job_name(const Job& job) { return job.request != nullptr ? job.request->name : "lines"; }

// Sends an unfaulted request and waits for its answer; other lines met on
// the way are recorded as failures (a late one to `faulted_id` as a
// duplicate).
std::optional<Json> exchange_unfaulted(ServerProcess& server, std::int64_t id, const std::string& method,
                                       const Json& params, std::int64_t faulted_id, RunResult& result,
                                       std::ostream& log) {
  if (!server.send(request_line(id, method, params))) return std::nullopt;
  for (;;) {
    auto line = server.wait_line(Clock::now() + kStepTimeout);
    log << "answer " << id << ": " << line.value_or("<none>") << "\n";
    if (!line) return std::nullopt;
    Json response = Json::parse(*line, nullptr, false);
    if (!response.is_discarded() && response.is_object() && response.value("id", Json()) == Json(id))
      return response;
    if (!response.is_discarded() && response.is_object() && response.value("id", Json()) == Json(faulted_id))
      result.fail(Kind::kDuplicate, "late: " + *line);
    else
      result.fail(Kind::kWrongId, "while waiting for id " + std::to_string(id) + ": " + *line);
  }
}

// The line as a JSON-RPC response to `id`, or nothing with the failure
// recorded. A request line is always held whole, so its answer carries its
// id even when its value could not be built.
std::optional<Json> response_to(std::int64_t id, const std::string& line, RunResult& result) {
  Json response = Json::parse(line, nullptr, false);
  if (response.is_discarded() || !response.is_object() || response.value("jsonrpc", "") != "2.0" ||
      !response.contains("id")) {
    result.fail(Kind::kNotJson, line);
    return std::nullopt;
  }
  if (response["id"] != Json(id)) {
    result.fail(Kind::kWrongId, "for id " + std::to_string(id) + ": " + line);
    return std::nullopt;
  }
  return response;
}

// How a faulted request was answered; a wrong answer is recorded in `result`.
Outcome judge_faulted(const Request& req, const Judged& j, const Expect& expect, const std::string& line,
                      RunResult& result) {
  if (!j.problem.empty()) {
    result.fail(Kind::kNotJson, j.problem + ": " + line);
    return Outcome::kNone;
  }
  if (answers_right(req, j, expect)) return Outcome::kRight;
  if (j.rpc_error) {
    if (j.value == kInternalOutOfMemory) return Outcome::kRpcError;
    result.fail(Kind::kWrongError, line);
    return Outcome::kNone;
  }
  if (j.tool_error) {
    const Json& e = j.value["error"];
    if (j.value.size() == 1 && e == Json("out of memory")) return Outcome::kOutOfMemory;
    if (j.value.size() == 1 && is_runner_oom(e)) return Outcome::kRunnerOutOfMemory;
    result.fail(Kind::kWrongError, line);
    return Outcome::kNone;
  }
  if (req.runs_commands && is_workflow_runner_oom(j.value, expect.answer)) return Outcome::kRunnerOutOfMemory;
  result.fail(Kind::kWrongSuccess, line);
  return Outcome::kNone;
}

// The server ended by itself with status 0, and wrote nothing to standard
// error but its ready line.
void check_exit(const ServerProcess& server, const std::optional<int>& status, RunResult& result) {
  if (!status) {
    result.fail(Kind::kHang, "the server did not exit at the end of its input");
  } else if (WIFSIGNALED(*status)) {
    result.fail(Kind::kSignal, std::string("signal ") + std::to_string(WTERMSIG(*status)) + " (" +
                                   strsignal(WTERMSIG(*status)) + ")");
  } else if (WEXITSTATUS(*status) != 0) {
    result.fail(Kind::kExitStatus, "exit status " + std::to_string(WEXITSTATUS(*status)));
  }
  const std::string& err = server.stderr_text();
  const auto nl = err.find('\n');
  const bool only_ready = nl != std::string::npos && nl + 1 == err.size() &&
                          err.find(" ready (db: ") != std::string::npos && err.find(" ready (db: ") < nl;
  if (!only_ready) result.fail(Kind::kStderr, err);
}

// The file is whole and has no rows that belong to nothing.
void check_file(Database& db, RunResult& result) {
  auto ok = db.rows("PRAGMA integrity_check");
  if (!ok || ok->empty() || (*ok)[0][0] != "ok")
    result.fail(Kind::kIntegrity, ok && !ok->empty() ? (*ok)[0][0] : "integrity_check failed");
  check_orphans(db, result);
}

// The files a refused command would have left in the server's directory.
void check_refused_ran(const fs::path& dir, RunResult& result) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with("ran-"))
      result.fail(Kind::kRefusedRan, entry.path().filename().string());
}

// A fresh copy of the prepared store in `dir`, and the policy's settings.json
// beside it when asked; false, with the failure recorded, when the copy fails.
bool prepare_run_dir(const Setup& setup, const fs::path& dir, bool policy, RunResult& result) {
  std::error_code ec;
  fs::copy_file(setup.base_db, dir / "tarnwick.db", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    result.fail(Kind::kStoreState, "cannot copy the database: " + ec.message());
    return false;
  }
  if (policy) std::ofstream(dir / "settings.json") << kPolicySettings;
  return true;
}

RunResult run_once(const Setup& setup, const Job& job, const Expect* expect, unsigned long at, const fs::path& dir) {
  RunResult result;
  result.at = at;
  const Request& req = *job.request;
  std::ostringstream log;
  const fs::path db = dir / "tarnwick.db";
  if (!prepare_run_dir(setup, dir, req.policy, result)) return result;

  ServerProcess server;
  std::string error;
  if (!server.start(setup, db, dir, expect != nullptr ? job.mode : "count", at, 1, error)) {
    result.fail(Kind::kExitStatus, "cannot start the server: " + error);
    return result;
  }
  auto deadline = [] { return Clock::now() + kStepTimeout; };
  auto parse_report = [&] {
    std::istringstream lines(server.report_text());
    std::string word;
    while (lines >> word) {
      if (word == "fail") {
        lines >> word;
        result.injected = true;
      } else if (word == "done") {
        lines >> result.counted >> result.failed;
        result.window_closed = true;
        result.injected = result.injected || result.failed > 0;
      }
    }
  };

  bool alive = server.wait_for([&] { return server.stderr_text().find(" ready (db: ") != std::string::npos; },
                               deadline());
  // A server that hangs is stopped at once: waiting for its exit as well
  // would only double the time the run takes.
  bool hung = !alive;
  if (!alive) result.fail(Kind::kHang, "no ready line; stderr: " + server.stderr_text());

  // The warm-up: the server has served one request before the faulted one.
  if (alive) {
    server.send(request_line(1, "initialize",
                             Json{{"protocolVersion", "2025-03-26"},
                                  {"capabilities", Json::object()},
                                  {"clientInfo", {{"name", "warm-up"}, {"version", "1"}}}}));
    auto line = server.wait_line(deadline());
    log << "warm-up: " << line.value_or("<none>") << "\n";
    if (!line) {
      result.fail(Kind::kHang, "no answer to the warm-up");
      alive = false;
      hung = !server.output_closed();
    }
  }

  // The faulted request.
  Answers answers;
  std::vector<std::string> lines;
  if (alive) {
    server.send(request_line(2, req));
    const bool served = server.wait_for([&] { return server.report_text().find("done ") != std::string::npos; },
                                        deadline());
    server.drain();
    parse_report();
    while (auto l = server.take_line()) lines.push_back(*l);
    log << "report: " << server.report_text();
    for (auto& l : lines) log << "answer: " << l << "\n";
    if (!served && !server.output_closed()) {
      result.fail(Kind::kHang, "the faulted request was not served to its end");
      alive = false;
      hung = true;
    }
    if (server.output_closed() || server.exited()) alive = false;

    int answered = 0;
    for (const auto& l : lines) {
      const std::optional<Json> response = response_to(2, l, result);
      if (!response) continue;
      if (++answered > 1) {
        result.fail(Kind::kDuplicate, l);
        continue;
      }
      const Judged j = judge(req, *response);
      if (expect == nullptr) {
        // The reference: the unfaulted answer.
        if (!(req.answer == Answer::kToolError ? j.tool_error : j.success))
          result.fail(Kind::kWrongError, "the unfaulted request answered otherwise: " + l);
        result.faulted_answer = j.value;
        result.outcome = Outcome::kRight;
        continue;
      }
      result.outcome = judge_faulted(req, j, *expect, l, result);
      answers.faulted_right = result.outcome == Outcome::kRight;
      if (j.success && j.value.is_object()) {
        for (const char* key : {"id", "workflow_id"})
          if (j.value.contains(key) && j.value[key].is_string()) answers.ids.push_back(j.value[key]);
      }
    }
    if (answered == 0 && (served || !alive)) result.fail(Kind::kNoAnswer, "no answer to id 2");
    if (req.record == Record::kUpdatedWorkflow) answers.ids.clear();
  }

  // While the server lives: no lock held, no child left, the store whole.
  if (alive) {
    Database other(db);
    if (auto e = other.exec("BEGIN IMMEDIATE")) {
      result.fail(Kind::kLocked, *e);
    } else {
      (void)other.exec("ROLLBACK");
    }
    if (expect != nullptr) check_records(other, req, *expect, answers, true, result);
    const auto children = children_of(server.pid());
    if (!children.empty()) {
      std::string list;
      for (const auto& c : children) list += c + "; ";
      result.fail(Kind::kChildLeft, list);
    }
  }

  // A ping, a following write, and the same request again.
  std::string follow_up_id;
  auto exchange = [&](std::int64_t id, const std::string& method, const Json& params) {
    return exchange_unfaulted(server, id, method, params, 2, result, log);
  };
  if (alive) {
    auto pong = exchange(3, "ping", Json::object());
    if (!pong || pong->value("result", Json()) != Json::object())
      result.fail(Kind::kPing, pong ? pong->dump() : "no answer");

    auto follow = exchange(4, kFollowUp.method, kFollowUp.line_params());
    Judged fj = follow ? judge(kFollowUp, *follow) : Judged{};
    if (!fj.success || !fj.value.contains("id") || !fj.value["id"].is_string())
      result.fail(Kind::kFollowUp, follow ? follow->dump() : "no answer");
    else
      follow_up_id = fj.value["id"];

    auto again = exchange(5, req.method, req.line_params());
    answers.repeat_sent = true;
    if (again) {
      Judged rj = judge(req, *again);
      Expect first;
      first.answer = result.faulted_answer;
      answers.repeat_right = answers_right(req, rj, expect != nullptr ? *expect : first);
      if (!answers.repeat_right)
        result.fail(Kind::kLaterWrong, (expect != nullptr ? "" : "the unfaulted request answers otherwise the second time: ") +
                                           again->dump());
      if (rj.success && rj.value.is_object() && req.record != Record::kUpdatedWorkflow) {
        for (const char* key : {"id", "workflow_id"})
          if (rj.value.contains(key) && rj.value[key].is_string()) answers.ids.push_back(rj.value[key]);
      }
    } else {
      result.fail(Kind::kLaterWrong, "no answer");
    }
  }

  // The exit.
  if (hung) server.kill_now();
  const auto status = hung ? server.status() : server.wait_exit(deadline());
  server.drain();
  parse_report();
  // A hung server was already reported; its signal is the sweep's own.
  if (!hung) check_exit(server, status, result);
  log << "stderr: " << server.stderr_text();

  // The file after exit.
  {
    Database after(db);
    check_file(after, result);
    if (expect != nullptr) {
      check_records(after, req, *expect, answers, false, result);
    } else if (req.record != Record::kNone) {
      const auto ids = record_ids(after, req);
      if (ids.empty()) result.fail(Kind::kMissingRecord, "the unfaulted request stored nothing");
      else result.record_snapshot = snapshot(after, req, ids.front());
    }
    if (!follow_up_id.empty()) {
      auto rows = after.rows(
          "SELECT count(*) FROM immutable_recipes r JOIN immutable_recipe_commands c ON c.recipe_id = r.id "
          "WHERE r.id = ?1 AND c.command_text = 'echo danach'",
          {follow_up_id});
      if (!rows || rows->empty() || (*rows)[0][0] != "1")
        result.fail(Kind::kLostWrite, "the following write " + follow_up_id + " is not in the file");
    }
  }
  check_refused_ran(dir, result);
  result.transcript = log.str();
  return result;
}

// ---------------------------------------------------------------------------
// Many lines: one server meets failures on kLines lines in a row

constexpr unsigned long kLines = 40;
// The runs of mode lines when no --runs-per-job is given.
constexpr unsigned long kLinesRuns = 400;

// How well a line was answered, for the comparison with the first line of
// the same request: the right answer, the tool's or the runner's own
// out-of-memory error, the internal error.
int rank(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRight:
      return 3;
    case Outcome::kOutOfMemory:
    case Outcome::kRunnerOutOfMemory:
      return 2;
    case Outcome::kRpcError:
      return 1;
    case Outcome::kNone:
      break;
  }
  return 0;
}

// The requests of mode lines, mixed, one after another; then each of them
// once more unfaulted. A line must be answered as well as the first line of
// the same request in the run; the reserve must serve the last line as it
// served the first.
RunResult run_lines(const Setup& setup, const std::vector<const Request*>& sequence,
                    const std::map<std::string, Expect>& expects, unsigned long at, const fs::path& dir) {
  RunResult result;
  result.at = at;
  std::ostringstream log;
  const fs::path db = dir / "tarnwick.db";
  if (!prepare_run_dir(setup, dir, true, result)) return result;

  ServerProcess server;
  std::string error;
  if (!server.start(setup, db, dir, "every", at, kLines, error)) {
    result.fail(Kind::kExitStatus, "cannot start the server: " + error);
    return result;
  }
  const auto deadline = [] { return Clock::now() + kStepTimeout; };
  bool alive = server.wait_for([&] { return server.stderr_text().find(" ready (db: ") != std::string::npos; },
                               deadline());
  if (!alive) result.fail(Kind::kHang, "no ready line; stderr: " + server.stderr_text());
  if (alive && !exchange_unfaulted(server, 1, "ping", Json::object(), 0, result, log)) {
    result.fail(Kind::kHang, "no answer to the warm-up");
    alive = false;
  }

  std::map<std::string, int> first_rank;
  std::size_t windows_done = 0;
  // Whether the window reported after `seen` failed an allocation ("done C
  // F" with F > 0); moves `seen` past it.
  std::size_t report_seen = 0;
  const auto injected_since = [&](std::size_t& seen) {
    const std::string& report = server.report_text();
    const std::size_t done = report.find("done ", seen);
    if (done == std::string::npos) return false;
    const std::size_t end = report.find('\n', done);
    std::istringstream fields(report.substr(done + 5, end - done - 5));
    unsigned long counted = 0, failed = 0;
    fields >> counted >> failed;
    seen = end == std::string::npos ? report.size() : end + 1;
    return failed > 0;
  };
  for (unsigned long i = 0; alive && i < kLines; ++i) {
    const Request& req = *sequence[i % sequence.size()];
    const Expect& expect = expects.at(req.name);
    const std::int64_t id = 100 + static_cast<std::int64_t>(i);
    server.send(request_line(id, req));
    const auto windows = [&] {
      std::size_t n = 0;
      for (std::size_t at_ = server.report_text().find("done "); at_ != std::string::npos;
           at_ = server.report_text().find("done ", at_ + 1))
        ++n;
      return n;
    };
    const bool served = server.wait_for([&] { return windows() > windows_done; }, deadline());
    windows_done = windows();
    server.drain();
    std::vector<std::string> lines;
    while (auto l = server.take_line()) lines.push_back(*l);
    for (auto& l : lines) log << "line " << i << " (" << req.name << "): " << l << "\n";
    if (!served) {
      result.fail(Kind::kHang, "line " + std::to_string(i) + " (" + req.name + ") was not served to its end");
      alive = false;
      break;
    }
    if (lines.size() != 1) {
      result.fail(lines.empty() ? Kind::kNoAnswer : Kind::kDuplicate,
                  "line " + std::to_string(i) + " (" + req.name + "): " + std::to_string(lines.size()) + " answers");
      continue;
    }
    const std::optional<Json> response = response_to(id, lines[0], result);
    if (!response) continue;
    const Outcome outcome = judge_faulted(req, judge(req, *response), expect, lines[0], result);
    // The store's engine allocates more on some lines than on others, so a
    // line is held to the first line of its request on which allocations
    // failed too; one on which none failed must be right.
    if (!injected_since(report_seen)) {
      if (outcome != Outcome::kRight)
        result.fail(Kind::kWrongError, "line " + std::to_string(i) + " failed nothing: " + lines[0]);
      continue;
    }
    const auto [first, inserted] = first_rank.emplace(req.name, rank(outcome));
    if (!inserted && rank(outcome) < first->second)
      result.fail(Kind::kWorseLater, "line " + std::to_string(i) + " (" + req.name + "): " + lines[0]);
  }
  {
    const std::string& report = server.report_text();
    result.injected = report.find("fail ") != std::string::npos;
    result.window_closed = windows_done == kLines;
  }

  // Unfaulted, every request is answered right again.
  for (std::size_t k = 0; alive && k < sequence.size(); ++k) {
    const Request& req = *sequence[k];
    const auto response =
        exchange_unfaulted(server, 1000 + static_cast<std::int64_t>(k), req.method, req.line_params(), 0, result, log);
    if (!response || !answers_right(req, judge(req, *response), expects.at(req.name)))
      result.fail(Kind::kLaterWrong, req.name + ": " + (response ? response->dump() : "no answer"));
  }
  if (alive) {
    const auto children = children_of(server.pid());
    if (!children.empty()) result.fail(Kind::kChildLeft, children.front());
  }

  const auto status = alive ? server.wait_exit(deadline()) : (server.kill_now(), server.status());
  if (alive) check_exit(server, status, result);
  {
    Database after(db);
    check_file(after, result);
  }
  check_refused_ran(dir, result);
  result.transcript = log.str() + "stderr: " + server.stderr_text();
  return result;
}

// ---------------------------------------------------------------------------
// The sweep

struct JobReport {
  Job job;
  unsigned long reference_count = 0;
  unsigned long end = 0;  // first N that injected nothing
  std::string setup_error;
  std::vector<RunResult> runs;
};

struct Sweep {
  const Setup& setup;
  std::mutex mutex;
  std::vector<JobReport> reports;
  std::vector<Expect> expects;
  std::vector<unsigned long> next;
  std::vector<unsigned long> strides;
  std::vector<bool> done;
  std::atomic<unsigned long> run_counter{0};
};

// Every run's paths have the same length, so that the server allocates the
// same in a rerun of one N as in the sweep.
fs::path run_dir(const Setup& setup, unsigned long serial) {
  char name[32];
  std::snprintf(name, sizeof name, "run-%08lu", serial);
  fs::path dir = setup.work / name;
  fs::create_directories(dir);
  return dir;
}

std::string describe_failures(const RunResult& r) {
  std::string out;
  for (const auto& [kind, detail] : r.failures)
    out += std::string("  ") + kKindNames[static_cast<int>(kind)] + ": " + detail + "\n";
  return out;
}

int usage(const char* message) {
  std::cerr << "tarnwick_oom_sweep: " << message
            << "\nusage: tarnwick_oom_sweep [--request NAME]... [--mode single|burst|every|lines]... "
               "[--stride S | --runs-per-job R] [--at N] [--jobs J] [--report FILE] [--verbose] [--list]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TARNWICK_SWEEP_SKIPS
  // Set by the build when the server's JSON values may allocate as they are
  // freed; 77 is the code ctest reads as skipped.
  std::cout << "oom_sweep skipped: nlohmann/json " << NLOHMANN_JSON_VERSION_MAJOR << '.' << NLOHMANN_JSON_VERSION_MINOR
            << '.' << NLOHMANN_JSON_VERSION_PATCH << " is " TARNWICK_SWEEP_SKIPS "\n";
  return 77;
#endif
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto all = all_requests();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&]() -> std::optional<unsigned long> {
      auto v = value();
      if (!v || v->empty() || !std::all_of(v->begin(), v->end(), ::isdigit)) return std::nullopt;
      return std::stoul(*v);
    };
    if (a == "--request") {
      auto v = value();
      if (!v) return usage("--request needs a name");
      options.requests.push_back(*v);
    } else if (a == "--mode") {
      auto v = value();
      if (!v || (*v != "single" && *v != "burst" && *v != "every" && *v != "lines"))
        return usage("--mode is single, burst, every or lines");
      options.modes.push_back(*v);
    } else if (a == "--stride") {
      auto v = number();
      if (!v || *v == 0) return usage("--stride needs a positive number");
      options.stride = *v;
    } else if (a == "--runs-per-job") {
      auto v = number();
      if (!v || *v == 0) return usage("--runs-per-job needs a positive number");
      options.runs_per_job = *v;
    } else if (a == "--at") {
      auto v = number();
      if (!v || *v == 0) return usage("--at needs a positive number");
      options.at = *v;
    } else if (a == "--jobs") {
      auto v = number();
      if (!v || *v == 0) return usage("--jobs needs a positive number");
      options.jobs = static_cast<unsigned>(*v);
    } else if (a == "--report") {
      auto v = value();
      if (!v) return usage("--report needs a file");
      options.report = *v;
    } else if (a == "--verbose") {
      options.verbose = true;
    } else if (a == "--list") {
      for (const auto& r : all) std::cout << r.name << "\n";
      return 0;
    } else if (a == "--server" || a == "--shim" || a == "--schema") {
      auto v = value();
      if (!v) return usage("a path is missing");
      (a == "--server" ? options.server : a == "--shim" ? options.shim : options.schema) = *v;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (options.modes.empty()) options.modes = {"single", "burst", "every", "lines"};
  if (options.jobs == 0) options.jobs = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));

  Setup setup{options, {}, {}, {}};
  for (const auto& r : all) {
    if (options.requests.empty() ||
        std::find(options.requests.begin(), options.requests.end(), r.name) != options.requests.end())
      setup.requests.push_back(r);
  }
  for (const auto& name : options.requests) {
    if (std::none_of(all.begin(), all.end(), [&](const Request& r) { return r.name == name; }))
      return usage(("unknown request " + name + " (see --list)").c_str());
  }
  for (const auto& r : setup.requests) {
    if (request_line(2, r).size() + 1 >= PIPE_BUF) {
      std::cerr << "request " << r.name << " does not fit one pipe write\n";
      return 2;
    }
  }

  // The work directory and the prepared store.
  std::optional<TempDir> work;
  try {
    work.emplace("tarnwick-oom-sweep-");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  setup.work = work->path();
  setup.base_db = setup.work / "base.db";
  {
    Database base(setup.base_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (auto e = base.exec(read_file(options.schema))) {
      std::cerr << "schema: " << *e << "\n";
      return 2;
    }
    if (auto e = base.exec(seed_sql())) {
      std::cerr << "seed: " << *e << "\n";
      return 2;
    }
  }

  std::vector<Job> jobs;
  for (const auto& mode : options.modes) {
    if (mode == "lines") {
      jobs.push_back({nullptr, mode});
    } else {
      for (const auto& r : setup.requests) jobs.push_back({&r, mode});
    }
  }
  // Mode lines serves its requests mixed, in table order.
  std::vector<const Request*> sequence;
  for (const auto& r : setup.requests)
    if (r.in_lines) sequence.push_back(&r);
  if (sequence.empty()) sequence.push_back(&setup.requests.front());

  Sweep sweep{setup, {}, {}, {}, {}, {}, {}, {}};
  sweep.reports.resize(jobs.size());
  sweep.expects.resize(jobs.size());
  sweep.next.assign(jobs.size(), 1);
  sweep.strides.assign(jobs.size(), options.stride);
  sweep.done.assign(jobs.size(), false);

  const auto started = Clock::now();
  // The reference of each request, unfaulted, once per request.
  std::map<std::string, std::pair<Expect, std::string>> references;
  {
    std::vector<std::thread> threads;
    std::mutex m;
    std::size_t next_req = 0;
    for (unsigned t = 0; t < options.jobs; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          const Request* req;
          {
            std::lock_guard lock(m);
            if (next_req >= setup.requests.size()) return;
            req = &setup.requests[next_req++];
          }
          Job job{req, "count"};
          const fs::path dir = run_dir(setup, sweep.run_counter++);
          RunResult ref = run_once(setup, job, nullptr, 0, dir);
          std::error_code ec;
          fs::remove_all(dir, ec);
          Expect e;
          e.answer = ref.faulted_answer;
          e.count = ref.counted;
          e.record = ref.record_snapshot;
          std::string problem;
          if (!ref.failures.empty() || !ref.window_closed)
            problem = "the unfaulted run failed:\n" + describe_failures(ref) + ref.transcript;
          if (req->record == Record::kUpdatedWorkflow) {
            Database base(setup.base_db, SQLITE_OPEN_READONLY);
            e.original = workflow_snapshot(base, req->record_key);
          }
          std::lock_guard lock(m);
          if (options.verbose)
            std::cout << "== " << req->name << " unfaulted: " << ref.counted << " allocations\nanswer: "
                      << e.answer.dump() << "\nrecord:\n" << e.record << ref.transcript;
          references[req->name] = {std::move(e), std::move(problem)};
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    sweep.reports[j].job = jobs[j];
    if (jobs[j].request == nullptr) {
      // Mode lines: N runs to the largest count of its requests.
      Expect lines;
      std::string problems;
      for (const Request* r : sequence) {
        lines.count = std::max(lines.count, references[r->name].first.count);
        problems += references[r->name].second;
      }
      references["lines"] = {lines, problems};
    }
    auto& [expect, problem] = references[job_name(jobs[j])];
    sweep.reports[j].reference_count = expect.count;
    sweep.reports[j].setup_error = problem;
    sweep.expects[j] = expect;
    if (!problem.empty()) sweep.done[j] = true;
    // A run of mode lines serves dozens of lines: it always samples N.
    const unsigned long runs =
        jobs[j].request == nullptr && options.runs_per_job == 0 ? kLinesRuns : options.runs_per_job;
    if (runs > 0) sweep.strides[j] = std::max<unsigned long>(1, (expect.count + runs - 1) / runs);
    if (options.at) sweep.next[j] = *options.at;
  }
  std::map<std::string, Expect> expect_by_name;
  for (const auto& [name, reference] : references) expect_by_name[name] = reference.first;
  unsigned long planned = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j)
    if (!sweep.done[j]) planned += options.at ? 1 : sweep.reports[j].reference_count / sweep.strides[j] + 1;
  unsigned long runs_done = 0;
  unsigned long runs_failing = 0;
  auto last_progress = Clock::now();
  // What is done so far, on standard error: a full sweep runs for long.
  auto progress = [&](std::size_t j) {
    unsigned long failing = 0;
    for (const auto& r : sweep.reports[j].runs) failing += r.failures.empty() ? 0 : 1;
    std::fprintf(stderr, "[%4lds] %s / %s: %zu runs, %lu failing; all: %lu of about %lu runs, %lu failing\n",
                 static_cast<long>(std::chrono::duration<double>(Clock::now() - started).count()),
                 job_name(jobs[j]).c_str(), jobs[j].mode.c_str(), sweep.reports[j].runs.size(), failing, runs_done,
                 std::max(planned, runs_done), runs_failing);
    last_progress = Clock::now();
  };

  // The faulted runs: each worker takes the next N of the first job not done.
  constexpr unsigned long kLimit = 10'000'000;
  auto worker = [&] {
    for (;;) {
      std::size_t j = 0;
      unsigned long at = 0;
      {
        std::lock_guard lock(sweep.mutex);
        for (j = 0; j < jobs.size() && sweep.done[j]; ++j) {
        }
        if (j == jobs.size()) return;
        at = sweep.next[j];
        if (options.at) {
          sweep.done[j] = true;
        } else {
          sweep.next[j] += sweep.strides[j];
        }
      }
      const fs::path dir = run_dir(setup, sweep.run_counter++);
      RunResult r = jobs[j].request != nullptr ? run_once(setup, jobs[j], &sweep.expects[j], at, dir)
                                               : run_lines(setup, sequence, expect_by_name, at, dir);
      std::error_code ec;
      fs::remove_all(dir, ec);
      std::lock_guard lock(sweep.mutex);
      // A run that was served to its end with nothing failed is past the
      // request's last allocation; so is one the shim never reached.
      const bool past_end = !r.injected && (r.window_closed || r.failures.empty());
      if (past_end || at >= kLimit) {
        sweep.done[j] = true;
        if (sweep.reports[j].end == 0 || at < sweep.reports[j].end) sweep.reports[j].end = at;
      }
      if (options.verbose) {
        std::cout << "== " << job_name(jobs[j]) << " " << jobs[j].mode << " N=" << at << ": "
                  << (r.failures.empty() ? "ok" : "FAILED") << " (" << kOutcomeNames[static_cast<int>(r.outcome)]
                  << ", counted " << r.counted << ", failed " << r.failed << ")\n"
                  << describe_failures(r) << r.transcript;
      }
      ++runs_done;
      runs_failing += r.failures.empty() ? 0 : 1;
      sweep.reports[j].runs.push_back(std::move(r));
      if (sweep.done[j] || Clock::now() - last_progress > 10s) progress(j);
    }
  };
  {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < options.jobs; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  work.reset();

  // The figures.
  std::ostringstream out;
  bool failed = false;
  unsigned long total_runs = 0;
  out << "allocation-failure sweep: " << jobs.size() << " request/mode pairs, " << options.jobs << " workers\n";
  for (auto& rep : sweep.reports) {
    std::sort(rep.runs.begin(), rep.runs.end(), [](const RunResult& a, const RunResult& b) { return a.at < b.at; });
    out << "\n" << job_name(rep.job) << " / " << rep.job.mode << ": ";
    if (!rep.setup_error.empty()) {
      out << "SET-UP FAILED\n" << rep.setup_error << "\n";
      failed = true;
      continue;
    }
    std::map<Kind, std::vector<unsigned long>> by_kind;
    std::map<Outcome, unsigned long> outcomes;
    unsigned long failing = 0;
    for (const auto& r : rep.runs) {
      if (!r.failures.empty()) ++failing;
      for (const auto& [kind, detail] : r.failures) by_kind[kind].push_back(r.at);
      ++outcomes[r.outcome];
    }
    total_runs += rep.runs.size();
    out << rep.runs.size() << " runs (allocations counted unfaulted: " << rep.reference_count
        << ", stride " << sweep.strides[&rep - sweep.reports.data()];
    if (rep.end != 0) out << ", ended at N=" << rep.end;
    out << "), " << failing << " failing\n";
    out << "  answers:";
    for (const auto& [o, n] : outcomes) out << " " << kOutcomeNames[static_cast<int>(o)] << "=" << n;
    out << "\n";
    for (const auto& [kind, ns] : by_kind) {
      out << "  " << kKindNames[static_cast<int>(kind)] << ": " << ns.size() << " (N =";
      for (std::size_t i = 0; i < ns.size() && i < 8; ++i) out << " " << ns[i];
      if (ns.size() > 8) out << " ...";
      out << ")\n";
    }
    // The first failing run of each kind in full, to start from.
    std::set<Kind> shown;
    for (const auto& r : rep.runs) {
      for (const auto& [kind, detail] : r.failures) {
        if (!shown.insert(kind).second) continue;
        std::string d = detail.substr(0, 400);
        out << "    first " << kKindNames[static_cast<int>(kind)] << " at N=" << r.at << ": " << d << "\n";
      }
    }
    if (failing > 0) {
      out << "  rerun one: tarnwick_oom_sweep"
          << (rep.job.request != nullptr ? " --request '" + rep.job.request->name + "'" : std::string()) << " --mode "
          << rep.job.mode
          << " --at " << by_kind.begin()->second.front() << " --verbose\n";
      failed = true;
    }
  }
  // The same figures in one table.
  out << "\nsummary (runs, failing runs, failing runs by kind):\n";
  for (const auto& rep : sweep.reports) {
    if (!rep.setup_error.empty()) continue;
    std::map<Kind, unsigned long> kinds;
    unsigned long failing = 0;
    for (const auto& r : rep.runs) {
      failing += r.failures.empty() ? 0 : 1;
      for (const auto& [kind, detail] : r.failures) ++kinds[kind];
    }
    char head[96];
    std::snprintf(head, sizeof head, "  %-26s %-7s %6zu %6lu ", job_name(rep.job).c_str(), rep.job.mode.c_str(),
                  rep.runs.size(), failing);
    out << head;
    for (const auto& [kind, n] : kinds) out << " " << kKindNames[static_cast<int>(kind)] << "=" << n;
    out << "\n";
  }
  out << "\n" << total_runs << " runs in " << static_cast<long>(seconds) << " s; "
      << (failed ? "FAILURES" : "no failure") << "\n";
  std::cout << out.str();
  if (!options.report.empty()) {
    std::ofstream file(options.report);
    file << out.str();
  }
  return failed ? 1 : 0;
}
