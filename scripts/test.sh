#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configuration,
# runs every test in both, fuzzes every input reader, then drives the built
# server with the official MCP client.
#   scripts/test.sh [--quick | --normal | --oom-sweep | --debian 12|13]
# --quick stops after the two test configurations, for the edit-and-test loop.
# --normal builds and tests the normal configuration alone, the sampled
# allocation-failure sweep included.
# --oom-sweep builds the normal configuration and runs only the whole
# allocation-failure sweep: every N, in the modes single, burst, every and
# lines, with its progress on standard error and its figures in
# build/oom-sweep-report.txt.
# --debian N runs --normal inside a Debian N root made with debootstrap
# (scripts/debian_root.sh), so that the release this machine does not run is
# tested too; it needs root.
set -euo pipefail
mode=all
case "$#:${1:-}" in
  0:) ;;
  1:--quick) mode=quick ;;
  1:--normal) mode=normal ;;
  1:--oom-sweep) mode=oom_sweep ;;
  2:--debian) exec bash "$(dirname "$0")/debian_root.sh" "$2" ;;
  *)
    echo "usage: scripts/test.sh [--quick | --normal | --oom-sweep | --debian 12|13]" >&2
    exit 2
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install_deps.sh
jobs=$(nproc)
# The release build that scripts/run.sh serves, made before the tests that
# start the script, so that they do not build it under their time limits.
bash scripts/build.sh

if [ "$mode" = oom_sweep ]; then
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
if [ "$mode" = normal ]; then exit 0; fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
if [ "$mode" = quick ]; then exit 0; fi

# Every input reader under libFuzzer for a bounded time; any crash, leak or
# sanitizer report fails the run.
bash scripts/fuzz.sh 30

# The interoperability test needs Node.js; Debian's packages serve when none is there.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/install_deps.sh nodejs npm
fi
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error </dev/null &&
  TARNWICK_MCP_BIN="$root/build/tarnwick_mcp" node --test interop.test.mjs)
