// The request loop: each input is a session's standard input, served by the
// server's own loop against a fresh in-memory database with the fixture
// schema and a few planted rows; every line it answers is checked. Commands
// go to a runner that records them; nothing is ever started or signalled,
// and the two tools that touch other processes (kill_process,
// list_active_ports) are never called. The skim that answers a line whose
// value could not be built is held against the reader.
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_runner.hpp"
#include "db/sqlite_access.hpp"
#include "db/sqlite_storage.hpp"
#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "server.hpp"
#include "text/unicode.hpp"

namespace {

using tarnwick::json::Json;

// Answers without running anything. A command line holding "fail" exits 1
// and one holding "refuse" is refused, so that workflow conditions, failure
// policies and retries all get their turn.
class RecordingRunner final : public tarnwick::CommandRunner {
 public:
  std::size_t runs = 0;

  std::expected<tarnwick::CommandOutput, std::string> run(const std::string& command,
                                                          const std::optional<std::string>& cwd) override {
    ++runs;
    if (command.find("refuse") != std::string::npos) return std::unexpected("Security Violation: refused");
    const std::int32_t exit_code = command.find("fail") != std::string::npos ? 1 : 0;
    return tarnwick::CommandOutput{command, cwd.value_or(""), exit_code};
  }
};

// Rows with known ids, so that a line can name a recipe, a workflow or an
// execution that exists.
constexpr std::string_view PLANTED = R"sql(
INSERT INTO collections (id, name) VALUES ('c1', 'Default');
INSERT INTO immutable_recipes (id, collection_id, title, technology, description)
  VALUES ('r1', 'c1', 'List files', 'shell', 'lists');
INSERT INTO immutable_recipe_commands (id, recipe_id, command_text, order_index)
  VALUES ('rc1', 'r1', 'ls -la', 0), ('rc2', 'r1', 'echo fail', 1);
INSERT INTO immutable_recipe_variables (id, recipe_id, name, var_type, required)
  VALUES ('rv1', 'r1', 'dir', 'text', 1);
INSERT INTO user_recipe_overrides (id, immutable_recipe_id, title, override_commands_json)
  VALUES ('o2', 'r1', 'Listed', NULL);
INSERT INTO workflows (id, name, description, created_at, updated_at)
  VALUES ('w1', 'Build', 'builds', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
INSERT INTO workflow_steps (id, workflow_id, name, command_text, on_failure, retry_count, condition, order_index)
  VALUES ('s1', 'w1', 'one', 'make fail', 'retry', 2, 'always', 0),
         ('s2', 'w1', 'two', 'echo ok', 'continue', 0, 'on_failure', 1),
         ('s3', 'w1', 'three', 'rm -rf /tmp/x', 'abort', 0, 'on_success', 2);
INSERT INTO execution_history (id, recipe_id, command_text, shell, started_at, finished_at, duration_ms,
                               exit_code, output, error_output, status)
  VALUES ('e1', 'r1', 'ls', 'default', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:01+00:00', 1000,
          0, 'out', '', 'success');
)sql";

const std::string& fixture_sql() {
  static const std::string sql = [] {
    std::ifstream in(TARNWICK_SCHEMA_SQL);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", TARNWICK_SCHEMA_SQL);
      std::abort();
    }
    return text.str() + std::string(PLANTED);
  }();
  return sql;
}

// The fixture is loaded once; each input gets a copy of it.
sqlite3* template_database() {
  static const tarnwick::db::Connection db = [] {
    auto conn = tarnwick::db::open_connection(":memory:");
    FUZZ_CHECK(conn.has_value());
    char* error = nullptr;
    if (sqlite3_exec(conn->get(), fixture_sql().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "fixture: %s\n", error ? error : "?");
      std::abort();
    }
    return std::move(*conn);
  }();
  return db.get();
}

// Opened as start-up opens the real database.
tarnwick::db::Connection fresh_database() {
  auto conn = tarnwick::db::open_connection(":memory:");
  FUZZ_CHECK(conn.has_value());
  sqlite3_backup* backup = sqlite3_backup_init(conn->get(), "main", template_database(), "main");
  FUZZ_CHECK(backup != nullptr);
  FUZZ_CHECK(sqlite3_backup_step(backup, -1) == SQLITE_DONE);
  FUZZ_CHECK(sqlite3_backup_finish(backup) == SQLITE_OK);
  return std::move(*conn);
}

// Decided on the same reading the loop makes of the line, so no spelling of
// the name (escapes, repeated keys, white space) gets past.
bool reaches_other_processes(std::string_view line) {
  const auto message = tarnwick::json::parse(tarnwick::text::trim(line));
  if (!message || !message->is_object()) return false;
  const auto method = message->find("method");
  if (method == message->end() || !method->is_string() || method->get_ref<const std::string&>() != "tools/call")
    return false;
  const auto params = message->find("params");
  if (params == message->end() || !params->is_object()) return false;
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  return text == "kill_process" || text == "list_active_ports";
}

void check_response(const Json& response) {
  FUZZ_CHECK(response.is_object());
  FUZZ_CHECK(response.contains("jsonrpc") && response["jsonrpc"] == "2.0");
  FUZZ_CHECK(response.contains("id"));
  FUZZ_CHECK(response.contains("result") != response.contains("error"));
  const std::string line = tarnwick::json::dump(response);
  FUZZ_CHECK(tarnwick::text::is_valid_utf8(line));
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  if (response.contains("result") && response["result"].contains("content")) {
    // A tool's value travels as its compact text, which must read back.
    const Json& content = response["result"]["content"];
    FUZZ_CHECK(content.is_array() && content.size() == 1 && content[0]["text"].is_string());
    FUZZ_CHECK(tarnwick::json::parse(content[0]["text"].get_ref<const std::string&>()).has_value());
  }
}

// The next line of `input`, split as the loop splits lines; `taken` is what
// it takes of the input, its ending included.
std::string_view next_line(std::string_view input, std::size_t& taken) {
  const std::size_t end = input.find('\n');
  taken = end == std::string_view::npos ? input.size() : end + 1;
  std::string_view line = input.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The input with the lines that would reach other processes left out, cut
// after the first line that is not UTF-8, where the loop stops. Each kept
// line keeps its own ending.
std::string servable(std::string_view input) {
  std::string kept;
  while (!input.empty()) {
    std::size_t taken = 0;
    const std::string_view line = next_line(input, taken);
    const bool valid = tarnwick::text::is_valid_utf8(line);
    if (!valid || !reaches_other_processes(line)) kept.append(input.substr(0, taken));
    if (!valid) break;
    input.remove_prefix(taken);
  }
  return kept;
}

// A line whose value cannot be built for lack of memory is answered on what
// a skim of it tells; no allocation fails here, so the skim is held against
// the reader on every line the loop would serve. What the skim is sure of,
// the reader reads so: an id is the one the loop would take (written as the
// same bytes, so that 1 and 1.0 differ), and a notification an object
// without one.
void check_skims(std::string_view input) {
  while (!input.empty()) {
    std::size_t taken = 0;
    const std::string_view whole = next_line(input, taken);
    input.remove_prefix(taken);
    if (!tarnwick::text::is_valid_utf8(whole)) return;
    const std::string_view line = tarnwick::text::trim(whole);
    if (line.empty()) continue;
    const tarnwick::SkimmedId skimmed = tarnwick::skim_request_id(line);
    if (skimmed.kind == tarnwick::SkimmedId::Kind::kUnsure) continue;
    const auto message = tarnwick::json::parse(line);
    FUZZ_CHECK(message.has_value() && message->is_object());
    const Json* id = tarnwick::json::member(*message, "id");
    if (skimmed.kind == tarnwick::SkimmedId::Kind::kNotification) {
      FUZZ_CHECK(id == nullptr);
    } else {
      FUZZ_CHECK(id != nullptr);
      const auto skimmed_id = tarnwick::json::parse(skimmed.text);
      FUZZ_CHECK(skimmed_id.has_value() && tarnwick::json::dump(*skimmed_id) == tarnwick::json::dump(*id));
    }
  }
}

// A file in memory, for the loop to read from or write to.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("request_loop_fuzz", MFD_CLOEXEC)) { FUZZ_CHECK(fd_ >= 0); }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      FUZZ_CHECK(n > 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    rewind();
  }

  std::string read_all() {
    rewind();
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) != 0;) {
      FUZZ_CHECK(n > 0);
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  void rewind() { FUZZ_CHECK(::lseek(fd_, 0, SEEK_SET) == 0); }
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The store opens its path again only after a rollback that failed or a
  // write refused as read-only. Neither comes here: no allocation fails in a
  // fuzz run, and an in-memory database is never read-only. Were one to
  // come, ":memory:" opened again is a new, empty database, whose answers
  // ("no such table") the checks below take like any other.
  tarnwick::SqliteStorage storage(fresh_database(), ":memory:");
  RecordingRunner runner;
  MemoryFile in, out;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_skims(input);
  in.write(servable(input));
  tarnwick::serve(in.fd(), out.fd(), storage, runner);
  const std::string written = out.read_all();
  std::string_view answers = written;
  // Every answer is one line.
  FUZZ_CHECK(answers.empty() || answers.ends_with('\n'));
  while (!answers.empty()) {
    const std::size_t end = answers.find('\n');
    const auto response = tarnwick::json::parse(answers.substr(0, end));
    FUZZ_CHECK(response.has_value());
    check_response(*response);
    answers.remove_prefix(end + 1);
  }
  return 0;
}
