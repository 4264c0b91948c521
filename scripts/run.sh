#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the server with
# the given arguments, speaking MCP on stdin/stdout. The database is the one
# the arguments or TARNWICK_DB name, as the server reads them; ./tarnwick.db
# when neither names one. A database without tables (a missing file, an empty
# one) first gets the application's tables, so that a first run is useful at
# once.
#   scripts/run.sh [DB | --db DB | --db=DB] [other server arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build-release
bash "$root/scripts/build.sh"

# The program chooses the database by the server's own rules; it exits with
# status 2, as the server would, when the arguments and TARNWICK_DB give none.
# Any other failure is the server's to report, as it starts.
status=0
"$bin/tarnwick_prepare_db" "$@" || status=$?
if [ "$status" -eq 2 ]; then
  set -- "$@" ./tarnwick.db
  "$bin/tarnwick_prepare_db" "$@" || true
fi
exec "$bin/tarnwick_mcp" "$@"
