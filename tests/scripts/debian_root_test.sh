#!/usr/bin/env bash
# scripts/debian_root.sh on roots that runs cut short left with mounts in
# them: it unmounts them before it removes anything, so that what a mount
# shows survives, and never carries an unmount over to a mount it shares
# events with; a second run waits for the one that holds the root. The
# roots are a temporary folder, and the test runs in a mount namespace of
# its own, so that nothing it mounts can stay behind on the machine.
# Exits 77 (skipped) without root, mount namespaces or bind mounts.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/debian_root.sh

if [ -z "${TARNWICK_TEST_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
  if ! unshare -m --propagation private true 2>/dev/null; then echo "skipped: no mount namespaces"; exit 77; fi
  exec env TARNWICK_TEST_NAMESPACE=1 unshare -m --propagation private bash "$0"
fi

work=$(mktemp -d)
mounts_in_work() { awk -v w="$work" 'index($5, w "/") == 1 { print $5 }' /proc/self/mountinfo; }
cleanup() {
  local p
  while p=$(mounts_in_work | tail -n 1) && [ -n "$p" ]; do umount -l "$(printf '%b' "${p//\\/\\0}")" || break; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
if ! mount --bind "$work" "$work" 2>/dev/null || ! umount "$work"; then echo "skipped: no bind mounts"; exit 77; fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A scratch folder holding a file named after it, bound at $1.
n=0
bind_scratch() {
  n=$((n + 1))
  mkdir -p "$work/scratch/$n" "$1"
  echo "scratch $n" >"$work/scratch/$n/keep"
  mount --bind "$work/scratch/$n" "$1"
}
check_scratch() {
  local i
  for ((i = 1; i <= n; i++)); do
    [ "$(cat "$work/scratch/$i/keep" 2>/dev/null)" = "scratch $i" ] || fail "$1: scratch $i lost its file"
  done
}
# Runs the script on the roots, for its clean-up only.
run() { TARNWICK_DEBIAN_ROOTS="$roots" TARNWICK_DEBIAN_CLEANUP_ONLY=1 bash "$script" 13; }

# A stand-in for the machine's /dev: a shared tree with a submount, bound
# into the root as a run does before it makes the bind a slave.
host=$work/host
mkdir -p "$host"
mount -t tmpfs host "$host"
bind_scratch "$host/pts"
mount --make-rshared "$host"

for marker in unfinished finished; do
  roots=$work/roots-$marker
  root=$roots/trixie
  mkdir -p "$root/proc" "$root/sys"
  [ "$marker" = finished ] && touch "$root/.tarnwick-complete"
  # The mount table escapes these characters in a path.
  bind_scratch "$root/dev"
  bind_scratch "$root/dev/pts"
  bind_scratch "$root/with space, tab	and back\\slash"
  bind_scratch "$roots/trixie.partial/proc"
  bind_scratch "$root/proc"
  bind_scratch "$root/proc"  # one stacked on the other
  mount --rbind "$host" "$root/sys"

  run || fail "$marker: exit status $?"
  check_scratch "$marker"
  [ -z "$(mounts_in_work | grep -F "$roots/")" ] || fail "$marker: still mounted: $(mounts_in_work | grep -F "$roots/")"
  mountpoint -q "$host/pts" || fail "$marker: the unmount reached the shared tree's submount"
  if [ "$marker" = finished ]; then
    [ -e "$root/.tarnwick-complete" ] || fail "finished: the root was removed"
  else
    [ ! -e "$root" ] && [ ! -e "$roots/trixie.partial" ] || fail "unfinished: the root was left"
  fi
done

# A run that finds the root's lock held waits, touching nothing, until the
# holder lets go.
roots=$work/roots-locked
bind_scratch "$roots/trixie/dev"
exec {held}>"$roots/trixie.lock"
flock "$held"
log=$work/locked.log
run 2>"$log" {held}>&- &
waiter=$!
for ((i = 0; i < 1200; i++)); do
  grep -q "waiting for the other run" "$log" && break
  sleep 0.1
done
grep -q "waiting for the other run" "$log" || fail "locked: no word of waiting: $(cat "$log")"
mountpoint -q "$roots/trixie/dev" || fail "locked: unmounted while another run held the root"
flock -u "$held"
exec {held}>&-
wait "$waiter" || fail "locked: exit status $?"
mountpoint -q "$roots/trixie/dev" && fail "locked: not unmounted once the lock was free"
check_scratch locked

if [ "$failures" -ne 0 ]; then echo "$failures failed"; exit 1; fi
echo "debian_root clean-up: all cases passed"
