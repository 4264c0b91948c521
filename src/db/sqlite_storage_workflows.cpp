// The workflow operations of SqliteStorage: workflows and their steps.
#include <utility>

#include "db/sqlite_access.hpp"
#include "db/sqlite_storage.hpp"
#include "db/stamps.hpp"
#include "text/unicode.hpp"

namespace tarnwick {
namespace {

using db::fail;
using db::Result;
using db::Statement;

// Never reformat a statement: its exact text reaches clients in "{message} in {statement} at offset {n}".

// Where a workflow's fields sit in a statement's columns. The statement for
// one workflow leaves the id out: its caller knows it.
struct WorkflowColumns {
  // Absent for kSelectWorkflow, whose caller already knows the id.
  std::optional<int> id;
  // Zero-based column positions in the statement's SELECT list.
  int name, description, created_at, updated_at;
};

constexpr const char* kSelectWorkflows =
    "SELECT id, name, description, created_at, updated_at FROM workflows ORDER BY updated_at DESC";
constexpr WorkflowColumns kWorkflowsColumns{.id = 0, .name = 1, .description = 2, .created_at = 3, .updated_at = 4};

constexpr const char* kSelectWorkflow =
    "SELECT name, description, created_at, updated_at FROM workflows WHERE id = ?1";
constexpr WorkflowColumns kWorkflowColumns{
    .id = std::nullopt, .name = 0, .description = 1, .created_at = 2, .updated_at = 3};

// update_workflow rebuilds its result from the payload, so created_at is the one column it must
// read back.
constexpr const char* kSelectCreatedAt = "SELECT created_at FROM workflows WHERE id = ?1";

constexpr const char* kInsertWorkflow =
    "INSERT INTO workflows (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// created_at is left as it was; update_workflow reads it back afterwards.
constexpr const char* kUpdateWorkflow =
    "UPDATE workflows SET name = ?1, description = ?2, updated_at = ?3 WHERE id = ?4";
constexpr const char* kDeleteWorkflow = "DELETE FROM workflows WHERE id = ?1";

constexpr const char* kSelectSteps =
    "SELECT id, workflow_id, name, command_text, shell, working_directory, on_failure,\n"
    "                    retry_count, condition, timeout_ms, order_index\n"
    "             FROM workflow_steps WHERE workflow_id = ?1 ORDER BY order_index ASC";

constexpr const char* kInsertStep =
    "INSERT INTO workflow_steps\n"
    "                (id, workflow_id, name, command_text, shell, working_directory,\n"
    "                 on_failure, retry_count, condition, timeout_ms, order_index)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr const char* kDeleteSteps = "DELETE FROM workflow_steps WHERE workflow_id = ?1";

// A row of kSelectSteps, its columns in the order listed there.
Result<WorkflowStep> step_from(const Statement& stmt) {
  db::RowReader row(stmt);
  WorkflowStep s;
  s.id = row.text(0);
  s.workflow_id = row.text(1);
  s.name = row.text(2);
  s.command_text = row.text(3);
  s.shell = row.text(4);
  s.working_directory = row.opt_text(5);
  s.on_failure = row.text(6);
  s.retry_count = row.int32(7);
  s.condition = row.text(8);
  s.timeout_ms = row.opt_int64(9);
  s.order_index = row.int32(10);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return s;
}

// A workflow without its steps; without an id column the id stays empty.
Result<Workflow> workflow_from(const Statement& stmt, const WorkflowColumns& at) {
  db::RowReader row(stmt);
  Workflow w;
  if (at.id) w.id = row.text(*at.id);
  w.name = row.text(at.name);
  w.description = row.opt_text(at.description);
  w.created_at = row.text(at.created_at);
  w.updated_at = row.text(at.updated_at);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return w;
}

std::string no_workflow(const std::string& id) { return "No workflow with id '" + id + "'"; }

// `w` with its steps as the store holds them.
Result<Workflow> with_steps(sqlite3* conn, Workflow w) {
  auto steps = db::query_all(conn, kSelectSteps, step_from, w.id);
  if (!steps) return fail(std::move(steps));
  w.steps = std::move(*steps);
  return w;
}

Result<void> insert_workflow_steps(sqlite3* conn, const std::string& workflow_id,
                                   const std::vector<CreateWorkflowStepPayload>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const std::string id = db::new_id();
    const auto trimmed = text::trim(step.name);
    // A blank name becomes "Step " plus the 1-based position, so a third step named "  " is stored
    // as "Step 3". Other names are stored trimmed.
    const std::string name = trimmed.empty() ? "Step " + std::to_string(i + 1) : std::string(trimmed);
    std::optional<std::string> working_directory;
    // An absent or blank working_directory is stored as NULL.
    if (step.working_directory && !text::is_blank(*step.working_directory)) {
      working_directory = step.working_directory;
    }
    // Defaults for absent fields: shell "default", on_failure kOnFailureAbort, retry_count 0,
    // condition kConditionAlways, and order_index equal to the 0-based position. An absent
    // timeout_ms stays NULL.
    if (auto ok = db::execute(conn, kInsertStep, id, workflow_id, name, step.command_text,
                              step.shell.value_or("default"), working_directory,
                              step.on_failure.value_or(std::string(kOnFailureAbort)), step.retry_count.value_or(0),
                              step.condition.value_or(std::string(kConditionAlways)), step.timeout_ms,
                              step.order_index.value_or(static_cast<std::int32_t>(i)));
        !ok) {
      // Stops at the first failed insert; the caller's transaction decides what happens to the
      // rows already inserted.
      return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<Workflow>, std::string> SqliteStorage::get_workflows() {
  return conn_.with_lock([](sqlite3* conn) {
    // Each workflow row runs its own step query on the same connection while the outer statement
    // is still open.
    return db::query_all(conn, kSelectWorkflows, [&](const Statement& stmt) -> Result<Workflow> {
      auto w = workflow_from(stmt, kWorkflowsColumns);
      if (!w) return w;
      return with_steps(conn, std::move(*w));
    });
  });
}

std::expected<Workflow, std::string> SqliteStorage::get_workflow(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Workflow> {
    auto found = db::query_optional(
        conn, kSelectWorkflow, [](const Statement& stmt) { return workflow_from(stmt, kWorkflowColumns); }, id);
    if (!found) return fail(std::move(found));
    // A read that succeeds but finds no row is reported with the store's own message, not "Query
    // returned no rows".
    if (!*found) return std::unexpected(no_workflow(id));
    Workflow w = std::move(**found);
    // kSelectWorkflow has no id column, so the id is set here before with_steps binds it.
    w.id = id;
    return with_steps(conn, std::move(w));
  });
}

std::expected<Workflow, std::string> SqliteStorage::create_workflow(CreateWorkflowPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Workflow> {
    const std::string id = db::new_id();
    // One timestamp is used for both created_at and updated_at, so a new workflow has them equal.
    const std::string now = db::now_rfc3339();
    const std::string name(text::trim(payload.name));
    auto written = db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      if (auto ok = db::execute(conn, kInsertWorkflow, id, name, payload.description, now, now); !ok) return ok;
      return insert_workflow_steps(conn, id, payload.steps);
    });
    if (!written) return fail(std::move(written));
    // Only the steps are read back; the other fields come from the payload and the values just
    // written.
    return with_steps(conn, Workflow{.id = id,
                                     .name = name,
                                     .description = std::move(payload.description),
                                     .created_at = now,
                                     .updated_at = now,
                                     .steps = {}});
  });
}

std::expected<Workflow, std::string> SqliteStorage::update_workflow(std::string id, CreateWorkflowPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Workflow> {
    const std::string now = db::now_rfc3339();
    const std::string name(text::trim(payload.name));
    auto written = db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      if (auto ok = db::execute(conn, kUpdateWorkflow, name, payload.description, now, id); !ok) return ok;
      // sqlite3_changes64 counts the rows the UPDATE changed. Zero means no workflow has this id,
      // and the returned error makes the transaction write nothing.
      if (sqlite3_changes64(conn) == 0) return std::unexpected(no_workflow(id));
      // The whole step list is deleted and reinserted, so every step gets a new id.
      if (auto ok = db::execute(conn, kDeleteSteps, id); !ok) return ok;
      return insert_workflow_steps(conn, id, payload.steps);
    });
    if (!written) return fail(std::move(written));
    // Read after commit, outside the transaction but still under the lock.
    auto created_at =
        db::query_one(conn, kSelectCreatedAt, [](const Statement& stmt) { return stmt.text(0); }, id);
    if (!created_at) return fail(std::move(created_at));
    return with_steps(conn, Workflow{.id = id,
                                     .name = name,
                                     .description = std::move(payload.description),
                                     .created_at = std::move(*created_at),
                                     .updated_at = now,
                                     .steps = {}});
  });
}

std::expected<void, std::string> SqliteStorage::delete_workflow(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) {
    // One transaction, so that a failure never leaves a workflow without its steps.
    return db::in_transaction(conn, [&](sqlite3* conn) -> Result<void> {
      // Steps go first, then the workflow row. A missing id deletes nothing and still succeeds.
      if (auto ok = db::execute(conn, kDeleteSteps, id); !ok) return ok;
      return db::execute(conn, kDeleteWorkflow, id);
    });
  });
}

}  // namespace tarnwick
