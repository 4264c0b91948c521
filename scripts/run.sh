#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the server with
# the given arguments, speaking MCP on stdin/stdout. The database is the one
# the arguments or TARNWICK_DB name, as the server reads them; ./tarnwick.db
# when neither names one. A database without tables (a missing file, an empty
# one) first gets the application's tables, so that a first run is useful at
# once. An empty path and :memory: name no file, only a database gone when
# the server ends: they are refused with status 2. With nothing to install
# or build, standard error holds only what the server writes.
#   scripts/run.sh [DB | --db DB | --db=DB] [other server arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build-release
# build.sh writes only to standard error. A build with nothing to do says
# no more than "Built target" of each target, which a client's log can do
# without; all else the build says passes.
bash "$root/scripts/build.sh" 2>&1 | sed -u '/^\[ *[0-9]*%\] Built target /d' >&2

# tarnwick_prepare_db chooses the database by the server's own rules; it
# exits with status 2, as the server would, when the arguments and
# TARNWICK_DB give none. Its line saying what it did is not the client's
# concern and is dropped, as is its usage line before ./tarnwick.db is
# tried; the message of any other failure is kept, and the server reports
# that failure again as it starts.
# It exits with status 2 too when the path names no file (an empty one,
# :memory:), and only its usage line tells the two apart. Such a database
# is gone when the server ends: it is refused, with its message and that
# status, rather than served or replaced by ./tarnwick.db.
usage_start="tarnwick_prepare_db: missing database path."
prepare() {
  local message status=0
  message=$("$bin/tarnwick_prepare_db" "$@" 2>&1 >/dev/null) || status=$?
  if [ "$status" -eq 2 ] && [[ $message != "$usage_start"* ]]; then
    printf '%s\n' "$message" >&2
    exit 2
  fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then printf '%s\n' "$message" >&2; fi
  return "$status"
}
status=0
prepare "$@" || status=$?
if [ "$status" -eq 2 ]; then
  set -- "$@" ./tarnwick.db
  prepare "$@" || true
fi
exec "$bin/tarnwick_mcp" "$@"
