#!/usr/bin/env bash
# Installs what is missing, builds the server and the benchmark in release
# mode, builds the recipe stores (once; they are kept in build-bench/stores)
# and runs the driver, which prints the table of figures.
# Extra arguments go to the driver, e.g. --rounds 1, --sizes 1000,10000,
# --search-only, --protocol-only, --processes-only, or --instructions (the
# instruction counts of a search and of its floor under valgrind, which is
# then installed too).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
extra=()
for arg in "$@"; do
  [ "$arg" = --instructions ] && extra=(valgrind)
done
bash "$root/scripts/install_deps.sh" "${extra[@]}" >&2

cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$jobs" >&2
cmake -S "$root/bench" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-bench" -j "$jobs" >&2

stores="$root/build-bench/stores"
mkdir -p "$stores"
schema="$root/tests/fixtures/schema.sql"
if [ ! -f "$stores/empty.db" ] || [ "$schema" -nt "$stores/empty.db" ]; then
  "$root/build-bench/make_store" "$schema" "$stores/empty.db" 0
  rm -f "$stores"/recipes-*.db
fi
for n in 1000 10000 100000; do
  [ -f "$stores/recipes-$n.db" ] || "$root/build-bench/make_store" "$schema" "$stores/recipes-$n.db" "$n"
done

exec "$root/build-bench/tarnwick_bench" --server "$root/build-release/tarnwick_mcp" --stores "$stores" "$@"
