#pragma once

#include <sqlite3.h>

#include "db/storage.hpp"

namespace tarnwick {

class SqliteStorage final : public Storage {
 public:
  // Takes ownership of an open connection; the destructor closes it.
  explicit SqliteStorage(sqlite3* conn) : conn_(conn) {}
  ~SqliteStorage() override { sqlite3_close(conn_); }
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

 private:
  sqlite3* conn_;
};

}  // namespace tarnwick
