// SqliteStorage: opening the store, and the operations on plugins,
// collections, global variables, settings and the execution history. The
// recipe and workflow operations are in sqlite_storage_recipes.cpp and
// sqlite_storage_workflows.cpp.
#include "db/sqlite_storage.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "db/sqlite_access.hpp"
#include "db/stamps.hpp"

namespace tarnwick {
namespace {

using db::fail;
using db::Result;
using db::Statement;

// Never reformat a statement: its exact text reaches clients in "{message} in {statement} at offset {n}".
// Each row mapper reads the columns in the order its statements list them.

// ---- plugins -------------------------------------------------------------------

constexpr const char* kSelectPlugins =
    "SELECT id, name, version, author, description, created_at FROM plugins ORDER BY name ASC";
// The newline and the run of spaces inside this text are part of the statement, so they also
// appear in any error that quotes it. On a conflicting id, only name, version, author and
// description are replaced; created_at is not in the SET list, so the existing row's value is
// kept.
constexpr const char* kUpsertPlugin =
    "INSERT INTO plugins (id, name, version, author, description) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(id) DO UPDATE SET name = excluded.name, version = excluded.version, author = "
    "excluded.author, description = excluded.description";
// Deleting an id that has no row is not an error: execute only steps the statement to its end and
// never counts the rows changed.
constexpr const char* kDeletePlugin = "DELETE FROM plugins WHERE id = ?1";

// Reads the columns in the order kSelectPlugins lists them. author and description are read with
// opt_text, so NULL becomes an empty optional; the other four columns must read as text.
Result<Plugin> plugin_from(const Statement& stmt) {
  db::RowReader row(stmt);
  Plugin p;
  p.id = row.text(0);
  p.name = row.text(1);
  p.version = row.text(2);
  p.author = row.opt_text(3);
  p.description = row.opt_text(4);
  p.created_at = row.text(5);
  // RowReader keeps only the first failure. With reads in column order, a bad id (column 0) is
  // reported ahead of a bad created_at (column 5).
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return p;
}

// ---- collections -----------------------------------------------------------------

constexpr const char* kSelectCollections =
    "SELECT id, name, parent_id, icon, color, sort_order, created_at, updated_at FROM collections "
    "ORDER BY sort_order ASC, name ASC";
// Lists the same columns in the same order as kSelectCollections, so collection_from maps the rows
// of both statements.
constexpr const char* kSelectCollectionById =
    "SELECT id, name, parent_id, icon, color, sort_order, created_at, updated_at FROM collections WHERE id = ?1";
// created_at and updated_at are not bound here. The re-read after the insert returns whatever
// values the table gave them.
constexpr const char* kInsertCollection =
    "INSERT INTO collections (id, name, parent_id, icon, color, sort_order) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6)";
// The engine stamps updated_at. The id is ?6, the last parameter, so update_collection passes it
// after the payload fields.
constexpr const char* kUpdateCollection =
    "UPDATE collections SET name = ?1, parent_id = ?2, icon = ?3, color = ?4, "
    "sort_order = ?5, updated_at = datetime('now') WHERE id = ?6";
constexpr const char* kDeleteCollection = "DELETE FROM collections WHERE id = ?1";

// parent_id, icon and color may be NULL. sort_order must fit a 32-bit integer.
Result<Collection> collection_from(const Statement& stmt) {
  db::RowReader row(stmt);
  Collection c;
  c.id = row.text(0);
  c.name = row.text(1);
  c.parent_id = row.opt_text(2);
  c.icon = row.opt_text(3);
  c.color = row.opt_text(4);
  c.sort_order = row.int32(5);
  c.created_at = row.text(6);
  c.updated_at = row.text(7);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return c;
}

// ---- global variables ------------------------------------------------------------

constexpr const char* kSelectGlobalVariables =
    "SELECT id, name, value, is_secret, scope, description, created_at, updated_at FROM "
    "global_variables ORDER BY name ASC";
constexpr const char* kSelectGlobalVariableById =
    "SELECT id, name, value, is_secret, scope, description, created_at, updated_at FROM global_variables "
    "WHERE id = ?1";
// is_secret is bound through Statement::bind, which stores a bool as 1 or 0.
constexpr const char* kInsertGlobalVariable =
    "INSERT INTO global_variables (id, name, value, is_secret, scope, description) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kUpdateGlobalVariable =
    "UPDATE global_variables SET name = ?1, value = ?2, is_secret = ?3, scope = ?4, "
    "description = ?5, updated_at = datetime('now') WHERE id = ?6";
constexpr const char* kDeleteGlobalVariable = "DELETE FROM global_variables WHERE id = ?1";

// Unlike the plugin mapper, this one reads description with text rather than opt_text.
Result<GlobalVariable> global_variable_from(const Statement& stmt) {
  db::RowReader row(stmt);
  GlobalVariable v;
  v.id = row.text(0);
  v.name = row.text(1);
  v.value = row.text(2);
  // boolean reads a 32-bit integer and treats any nonzero value as true, so a stored 2 reads back
  // as true.
  v.is_secret = row.boolean(3);
  v.scope = row.text(4);
  v.description = row.text(5);
  v.created_at = row.text(6);
  v.updated_at = row.text(7);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return v;
}

// ---- settings and the drelm hash ---------------------------------------------------

constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr const char* kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// The key is part of the statement text, so the drelm hash statements take at most the one value
// parameter and get_drelm_hash binds nothing.
constexpr const char* kSelectDrelmHash = "SELECT value FROM settings WHERE key = 'drelm_hash'";
constexpr const char* kUpsertDrelmHash =
    "INSERT INTO settings (key, value) VALUES ('drelm_hash', ?1) ON CONFLICT(key) DO "
    "UPDATE SET value = excluded.value";

// Shared by get_setting and get_drelm_hash; both statements select only the value column.
Result<std::string> setting_value_from(const Statement& stmt) { return stmt.text(0); }

// ---- execution history -------------------------------------------------------------

// How many recent executions one read gives, whatever the caller asks for.
constexpr std::int64_t kMinRecentExecutions = 1;
// Example: a limit of 0 or -5 reads 1 row, 500 reads 200, and 50 reads 50.
constexpr std::int64_t kMaxRecentExecutions = 200;

// The head of each history read; the operation adds its own WHERE, ORDER BY
// and LIMIT.
constexpr const char* kHistoryColumns =
    "SELECT id, recipe_id, recipe_command_id, command_text, shell, started_at, finished_at, duration_ms, "
    "exit_code, output, error_output, status FROM execution_history ";
// The twelve parameters follow the column order, and log_execution passes the entry's fields in
// that same order.
constexpr const char* kInsertExecution =
    "INSERT INTO execution_history (id, recipe_id, recipe_command_id, command_text, shell, started_at, "
    "finished_at, duration_ms, exit_code, output, error_output, status) \n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// duration_ms is read as a 64-bit integer and exit_code as a 32-bit integer. Either may be NULL,
// for example while finished_at is also NULL.
Result<ExecutionHistory> execution_from(const Statement& stmt) {
  db::RowReader row(stmt);
  ExecutionHistory e;
  e.id = row.text(0);
  e.recipe_id = row.opt_text(1);
  e.recipe_command_id = row.opt_text(2);
  e.command_text = row.text(3);
  e.shell = row.text(4);
  e.started_at = row.text(5);
  e.finished_at = row.opt_text(6);
  e.duration_ms = row.opt_int64(7);
  e.exit_code = row.opt_int32(8);
  e.output = row.opt_text(9);
  e.error_output = row.opt_text(10);
  e.status = row.text(11);
  if (auto ok = row.status(); !ok) return fail(std::move(ok));
  return e;
}

}  // namespace

// Any open failure reaches the caller unchanged, as the engine's message, ": " and the path. The
// path is kept so that a later reconnect opens the same file.
std::expected<std::unique_ptr<SqliteStorage>, std::string> SqliteStorage::open(const std::string& path) {
  auto conn = db::open_connection(path);
  if (!conn) return fail(std::move(conn));
  return std::unique_ptr<SqliteStorage>(new SqliteStorage(std::move(*conn), path));
}

// ---- plugins -------------------------------------------------------------------

std::expected<std::vector<Plugin>, std::string> SqliteStorage::get_plugins() {
  // Every operation runs its statements inside with_lock, which hands the lambda the raw
  // connection and serialises use of it. This lambda captures nothing because the statement takes
  // no parameters.
  return conn_.with_lock([](sqlite3* conn) { return db::query_all(conn, kSelectPlugins, plugin_from); });
}

std::expected<void, std::string> SqliteStorage::upsert_plugin(Plugin plugin) {
  return conn_.with_lock([&](sqlite3* conn) {
    // author and description are optionals, so an empty one is bound as NULL.
    return db::execute(conn, kUpsertPlugin, plugin.id, plugin.name, plugin.version, plugin.author,
                       plugin.description);
  });
}

std::expected<void, std::string> SqliteStorage::delete_plugin(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kDeletePlugin, id); });
}

// ---- collections -------------------------------------------------------------

std::expected<std::vector<Collection>, std::string> SqliteStorage::get_collections() {
  return conn_.with_lock([](sqlite3* conn) { return db::query_all(conn, kSelectCollections, collection_from); });
}

std::expected<Collection, std::string> SqliteStorage::create_collection(CreateCollectionPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Collection> {
    // The id is made here rather than by the table, so that the same id can be used to read back
    // the inserted row.
    const std::string id = db::new_id();
    if (auto ok = db::execute(conn, kInsertCollection, id, payload.name, payload.parent_id, payload.icon,
                              payload.color, payload.sort_order.value_or(0));
        !ok) {
      return fail(std::move(ok));
    }
    // The insert and this re-read are two separate statements, not one transaction. Both run under
    // the same lock.
    return db::query_one(conn, kSelectCollectionById, collection_from, id);
  });
}

std::expected<Collection, std::string> SqliteStorage::update_collection(std::string id,
                                                                        CreateCollectionPayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<Collection> {
    if (auto ok = db::execute(conn, kUpdateCollection, payload.name, payload.parent_id, payload.icon, payload.color,
                              payload.sort_order.value_or(0), id);
        !ok) {
      return fail(std::move(ok));
    }
    // An id with no row makes the UPDATE change nothing and return success. The missing id then
    // shows up here as "Query returned no rows".
    return db::query_one(conn, kSelectCollectionById, collection_from, id);
  });
}

std::expected<void, std::string> SqliteStorage::delete_collection(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kDeleteCollection, id); });
}

// ---- global variables ----------------------------------------------------------

std::expected<std::vector<GlobalVariable>, std::string> SqliteStorage::get_global_variables() {
  return conn_.with_lock(
      [](sqlite3* conn) { return db::query_all(conn, kSelectGlobalVariables, global_variable_from); });
}

std::expected<GlobalVariable, std::string> SqliteStorage::create_global_variable(CreateGlobalVariablePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<GlobalVariable> {
    // As in create_collection, the id is generated first and then used both for the insert and for
    // the re-read.
    const std::string id = db::new_id();
    if (auto ok = db::execute(conn, kInsertGlobalVariable, id, payload.name, payload.value, payload.is_secret,
                              payload.scope, payload.description);
        !ok) {
      return fail(std::move(ok));
    }
    return db::query_one(conn, kSelectGlobalVariableById, global_variable_from, id);
  });
}

std::expected<GlobalVariable, std::string> SqliteStorage::update_global_variable(std::string id,
                                                                                 CreateGlobalVariablePayload payload) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<GlobalVariable> {
    if (auto ok = db::execute(conn, kUpdateGlobalVariable, payload.name, payload.value, payload.is_secret,
                              payload.scope, payload.description, id);
        !ok) {
      return fail(std::move(ok));
    }
    // As in update_collection, an unknown id surfaces here as "Query returned no rows", not from
    // the UPDATE.
    return db::query_one(conn, kSelectGlobalVariableById, global_variable_from, id);
  });
}

std::expected<void, std::string> SqliteStorage::delete_global_variable(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kDeleteGlobalVariable, id); });
}

// ---- settings and the drelm hash -------------------------------------------------

std::expected<std::optional<std::string>, std::string> SqliteStorage::get_setting(std::string key) {
  // A key with no row gives an empty optional rather than a failure, because query_optional turns
  // "no first row" into nullopt.
  return conn_.with_lock(
      [&](sqlite3* conn) { return db::query_optional(conn, kSelectSetting, setting_value_from, key); });
}

std::expected<void, std::string> SqliteStorage::set_setting(std::string key, std::string value) {
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kUpsertSetting, key, value); });
}

std::expected<std::optional<std::string>, std::string> SqliteStorage::get_drelm_hash() {
  // The row's absence means no hash has been stored yet, and that is returned as an empty
  // optional.
  return conn_.with_lock([](sqlite3* conn) { return db::query_optional(conn, kSelectDrelmHash, setting_value_from); });
}

std::expected<void, std::string> SqliteStorage::set_drelm_hash(std::string hash) {
  return conn_.with_lock([&](sqlite3* conn) { return db::execute(conn, kUpsertDrelmHash, hash); });
}

// ---- execution history -------------------------------------------------------------

std::expected<std::vector<ExecutionHistory>, std::string> SqliteStorage::get_execution_history(
    std::string recipe_id) {
  // The cap of 100 entries is written into the statement, whose text
  // clients see in its errors.
  return conn_.with_lock([&](sqlite3* conn) {
    // The statement text is built on every call. kHistoryColumns ends in a space so that the
    // appended WHERE clause is joined correctly. Because the 100 is a literal, the only bound
    // parameter is ?1, the recipe id.
    return db::query_all(conn, std::string(kHistoryColumns) + "WHERE recipe_id = ?1 ORDER BY started_at DESC LIMIT 100",
                         execution_from, recipe_id);
  });
}

std::expected<std::vector<ExecutionHistory>, std::string> SqliteStorage::get_recent_executions(std::int64_t limit) {
  // The limit is clamped before the lock is taken. The clamped value, not the caller's, is the one
  // bound.
  const std::int64_t clamped = std::clamp(limit, kMinRecentExecutions, kMaxRecentExecutions);
  return conn_.with_lock([&](sqlite3* conn) {
    // Here the LIMIT is a parameter: the clamped int64 is bound to ?1.
    return db::query_all(conn, std::string(kHistoryColumns) + "ORDER BY started_at DESC LIMIT ?1", execution_from,
                         clamped);
  });
}

std::expected<ExecutionHistory, std::string> SqliteStorage::get_execution(std::string id) {
  return conn_.with_lock([&](sqlite3* conn) -> Result<ExecutionHistory> {
    // query_optional is used instead of query_one so that a missing id gets its own message below
    // rather than "Query returned no rows".
    auto found = db::query_optional(conn, std::string(kHistoryColumns) + "WHERE id = ?1", execution_from, id);
    if (!found) return fail(std::move(found));
    // Example: the id "abc" gives "No execution with id 'abc'".
    if (!*found) return std::unexpected("No execution with id '" + id + "'");
    // The first dereference opens the Result and the second opens the optional, which is known to
    // hold a row at this point.
    return std::move(**found);
  });
}

std::expected<void, std::string> SqliteStorage::log_execution(ExecutionHistory entry) {
  return conn_.with_lock([&](sqlite3* conn) {
    // Unlike the create operations, this one stores entry.id exactly as the caller supplies it,
    // without generating a new id or reading the row back.
    return db::execute(conn, kInsertExecution, entry.id, entry.recipe_id, entry.recipe_command_id, entry.command_text,
                       entry.shell, entry.started_at, entry.finished_at, entry.duration_ms, entry.exit_code,
                       entry.output, entry.error_output, entry.status);
  });
}

}  // namespace tarnwick
