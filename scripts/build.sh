#!/usr/bin/env bash
# Installs what is missing and builds the server in release mode, without
# starting it: build-release/tarnwick_mcp is then ready for a client's entry.
# Build output goes to standard error only.
#   scripts/build.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release
# One build of the tree at a time: two starts at once (two clients starting
# the server together) would otherwise run two builds in one folder, whose
# output mixes. The second waits, then finds nothing to do. The descriptor
# is closed for what the build runs, so nothing it leaves running holds it.
mkdir -p "$build"
exec {lock}>"$build/.build.lock"
flock "$lock"
bash "$root/scripts/install_deps.sh" >&2 {lock}>&-
# Configured once: the build step configures again by itself when a
# CMakeLists.txt or a configured file changed. A configure step that failed
# leaves a cache without a build system, and is run again.
if [ ! -e "$build/CMakeCache.txt" ] || { [ ! -e "$build/Makefile" ] && [ ! -e "$build/build.ninja" ]; }; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null {lock}>&-
fi
cmake --build "$build" -j "$(nproc)" >&2 {lock}>&-
