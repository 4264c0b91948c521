#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configuration,
# runs every test in both, fuzzes every input reader, then drives the built
# server with the official MCP client.
#   scripts/test.sh [--quick | --oom-sweep]
# --quick stops after the two test configurations, for the edit-and-test loop.
# --oom-sweep builds the normal configuration and runs only the whole
# allocation-failure sweep: every N, in the modes single, burst, every and
# lines, with its progress on standard error and its figures in
# build/oom-sweep-report.txt.
set -euo pipefail
quick=false
oom_sweep=false
if [ $# -eq 1 ] && [ "$1" = --quick ]; then
  quick=true
elif [ $# -eq 1 ] && [ "$1" = --oom-sweep ]; then
  oom_sweep=true
elif [ $# -gt 0 ]; then
  echo "usage: scripts/test.sh [--quick | --oom-sweep]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install_deps.sh
jobs=$(nproc)
# The release build that scripts/run.sh serves, made before the tests that
# start the script, so that they do not build it under their time limits.
bash scripts/build.sh

if $oom_sweep; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build -j "$jobs" --target tarnwick_oom_sweep
  exec build/tarnwick_oom_sweep --mode single --mode burst --mode every --mode lines --jobs "$jobs" \
    --report build/oom-sweep-report.txt
fi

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
