#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, runs each once over its seeds and
# over a set of very large inputs, then fuzzes each for a bounded time
# (default 30 seconds) on a scratch copy of its seed corpus. Any crash, leak,
# hang or sanitizer report fails the script; the input that caused it is
# printed so that it can become a regression test.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# libstdc++ 12's <expected> needs __cpp_concepts >= 202002L, which clang
# reports from version 19 on.
clang_version=19
bash scripts/install_deps.sh "clang-$clang_version" "libclang-rt-$clang_version-dev"

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="clang++-$clang_version" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

targets=(json_reader_fuzz settings_fuzz override_json_fuzz safety_gate_fuzz strip_ansi_fuzz lsof_fuzz
         request_loop_fuzz)
bin="$build/fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
common=(-rss_limit_mb=2048 -print_final_stats=0)
# How long one input may run before it counts as a hang, in wall time: the
# fuzzer's inputs are a few kilobytes; the large inputs below are 10 MB, and
# the targets run side by side, on a machine that may be busy with other work.
small_input_timeout=60
large_input_timeout=600

status=0
report() {  # name log
  echo "FAILED: $1 (log follows)"
  tail -n 60 "$2"
  local artifact
  for artifact in "$work/$1"-crash-* "$work/$1"-leak-* "$work/$1"-timeout-* "$work/$1"-oom-*; do
    [ -f "$artifact" ] || continue
    echo "input $artifact ($(wc -c <"$artifact") bytes), as hex:"
    od -An -tx1 -v "$artifact" | head -c 4000
    echo
  done
  status=1
}

# Large inputs, made here rather than kept in the repository, each for the
# targets it matters to: a 10 MB request line, a million nested brackets,
# 10 MB numbers and strings, long runs against the gate's patterns and its
# blocklist, unterminated escape sequences and very long lsof output.
big="$work/big"
mkdir -p "$big"
for t in "${targets[@]}"; do mkdir -p "$big/$t"; done
run_of() { head -c "$2" /dev/zero | tr '\0' "$1"; }
mb10=$((10 * 1024 * 1024))
{ printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"check_command_safety","arguments":{"command":"'
  run_of a $mb10; printf '"}}}\n'; } >"$big/request_loop_fuzz/long_request_line"
{ printf '{"id":1,"method":"ping","params":'; run_of '[' 1000000; printf '\n{"id":2,"method":"ping"}\n'; } \
  >"$big/request_loop_fuzz/million_brackets_request"
j="$big/json_reader_fuzz"
run_of '[' 1000000 >"$j/million_brackets"
run_of '{' 1000000 >"$j/million_braces"
{ printf '["'; run_of 'x' $mb10; printf '"]'; } >"$j/long_string"
run_of 9 $mb10 >"$j/long_number"
{ printf '0.'; run_of 0 $mb10; printf '1e-5'; } >"$j/long_fraction"
cp "$j/million_braces" "$j/long_string" "$big/settings_fuzz/"
cp "$j/million_brackets" "$j/long_string" "$big/override_json_fuzz/"
g="$big/safety_gate_fuzz"
{ printf '\x03\xffrm -'; run_of r $mb10; printf '_'; } >"$g/long_flag"
{ printf '\x07'; run_of ',' $mb10; printf '\xffsudo '; run_of ' ' $mb10; } >"$g/long_blocklist"
{ printf '\x02\xffdel /'; run_of s $mb10; printf '_ chmod'; run_of ' ' $mb10; printf '7'; } >"$g/long_space"
{ printf '\x1b['; run_of ';' $mb10; } >"$big/strip_ansi_fuzz/unterminated_csi"
{ printf '\x1b]'; run_of '\033' $mb10; } >"$big/strip_ansi_fuzz/unterminated_osc"
{ printf 'HEADER\nx 1 u f IPv4 d s n '; run_of ':' $mb10; printf '80\n'; } >"$big/lsof_fuzz/long_name"
{ printf 'HEADER\n'; for _ in $(seq 20000); do printf 'p 7 u f IPv4 d s n *:9\n'; done; } >"$big/lsof_fuzz/many_lines"

# Deterministic pass, the targets side by side: every seed and every large
# input once.
pids=()
for t in "${targets[@]}"; do
  "$bin/$t" "${common[@]}" -timeout="$large_input_timeout" -artifact_prefix="$work/$t-" \
    "fuzz/corpus/$t"/* "$big/$t"/* \
    >"$work/$t.once.log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || report "${targets[$i]}" "$work/${targets[$i]}.once.log"
done
[ $status -eq 0 ] || exit $status

# Fuzzing, the targets side by side; new corpus entries stay in the scratch
# directory.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t"
  cp "fuzz/corpus/$t"/* "$work/corpus/$t/"
  extra=()
  [ -f "fuzz/${t%_fuzz}.dict" ] && extra+=(-dict="fuzz/${t%_fuzz}.dict")
  "$bin/$t" "${common[@]}" "${extra[@]}" -timeout="$small_input_timeout" -max_total_time="$seconds" \
    -artifact_prefix="$work/$t-" \
    "$work/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    report "${targets[$i]}" "$work/${targets[$i]}.log"
  else
    echo "ok: ${targets[$i]} ($(grep -o 'Done [0-9]* runs' "$work/${targets[$i]}.log" | tail -1))"
  fi
done
exit $status
