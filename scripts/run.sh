#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the server on
# the given database (default ./tarnwick.db), speaking MCP on stdin/stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
db=${1:-./tarnwick.db}
bash "$root/scripts/install_deps.sh" >&2
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" >&2
# A first run gets a database with the application's tables, so that it is
# useful at once; the engine's special names and URIs are left to the server.
case "$db" in
  "" | :memory: | file:*) ;;
  *) [ -e "$db" ] || sqlite3 "$db" <"$root/tests/fixtures/schema.sql" ;;
esac
exec "$root/build-release/tarnwick_mcp" "$db"
