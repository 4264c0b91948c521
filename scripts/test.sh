#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configuration,
# runs every test in both, fuzzes every input reader, then drives the built
# server with the official MCP client.
#   scripts/test.sh [--quick]
# --quick stops after the two test configurations, for the edit-and-test loop.
set -euo pipefail
quick=false
if [ $# -eq 1 ] && [ "$1" = --quick ]; then
  quick=true
elif [ $# -gt 0 ]; then
  echo "usage: scripts/test.sh [--quick]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install_deps.sh
jobs=$(nproc)

# The per-test timeout only ends a test that hangs: time bounds inside the
# tests count processor time, and the end-to-end harness gives up on a silent
# server well before it. On a machine busy with other work the slowest test
# takes minutes.
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
if $quick; then exit 0; fi

# Every input reader under libFuzzer for a bounded time; any crash, leak or
# sanitizer report fails the run.
bash scripts/fuzz.sh 30

# The interoperability test needs Node.js; Debian's packages serve when none is there.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/install_deps.sh nodejs npm
fi
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error </dev/null &&
  TARNWICK_MCP_BIN="$root/build/tarnwick_mcp" node --test interop.test.mjs)
