// Direct SQL on a test database, for planting rows the server only reads
// (the desktop application writes them) and for checking what it stored.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::e2e {

inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  char* message = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK ||
      sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << (message ? message : sqlite3_errmsg(conn)) << "\n" << sql;
  }
  sqlite3_free(message);
  sqlite3_close(conn);
}

// The first column of the first row, as text ("" when there is none).
inline std::string query_text(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK ||
      sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << sqlite3_errmsg(conn) << "\n" << sql;
  } else if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

}  // namespace tarnwick::e2e
