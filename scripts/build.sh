#!/usr/bin/env bash
# Installs what is missing and builds the server in release mode, without
# starting it: build-release/tarnwick_mcp is then ready for a client's entry.
# Build output goes to standard error only.
#   scripts/build.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install_deps.sh" >&2
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" >&2
