// tarnwick_mcp: the MCP server over the desktop application's recipe
// database, speaking JSON-RPC 2.0 one message per line on stdin/stdout.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "commands/reaper.hpp"
#include "commands/standalone_runner.hpp"
#include "db/sqlite_storage.hpp"
#include "mcp_protocol.hpp"
#include "memory/icu_pool.hpp"
#include "server.hpp"
#include "system/db_path.hpp"
#include "system/settings.hpp"
#include "system/standard_streams.hpp"

int main(int argc, char** argv) {
  tarnwick::open_missing_standard_streams();
  // ICU takes its allocator only before its first use, and choose_db_path
  // may already call it (to trim white space), so this comes first. It lets
  // the safety gate build its patterns when malloc fails.
  tarnwick::memory::install_icu_pool();
  // A client that stops reading must not kill the server: writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor may a file-size limit: a write past it fails with EFBIG, which the
  // store reports as the engine's I/O error.
  std::signal(SIGXFSZ, SIG_IGN);
  // A stop signal ends the command the server is running, then the server.
  tarnwick::install_stop_signals_child_exit_fd_and_subreaper();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto path = tarnwick::choose_db_path(args, std::getenv("TARNWICK_DB"));
  if (!path) {
    std::fputs("tarnwick_mcp: missing database path. Usage: tarnwick_mcp <path-to-tarnwick.db>\n", stderr);
    return 2;
  }
  auto storage = tarnwick::SqliteStorage::open(*path);
  if (!storage) {
    std::fprintf(stderr, "tarnwick_mcp: failed to open database at %s: %s\n", path->c_str(), storage.error().c_str());
    return 1;
  }
  tarnwick::StandaloneCommandRunner runner(tarnwick::settings_path_for(*path));
  std::fprintf(stderr, "tarnwick_mcp %.*s ready (db: %s)\n", static_cast<int>(tarnwick::kServerVersion.size()),
               tarnwick::kServerVersion.data(), path->c_str());

  tarnwick::serve(STDIN_FILENO, STDOUT_FILENO, **storage, runner);
  return 0;
}
