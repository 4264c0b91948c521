#!/usr/bin/env bash
# Builds and tests the normal configuration, the allocation-failure sweep
# included, inside a Debian root of the given release, made with debootstrap
# from the machine's own Debian mirror. The root is kept for later runs in
# $TARNWICK_DEBIAN_ROOTS (default /var/tmp/tarnwick-debian), and made from
# nothing when it is absent; the sources are copied in afresh each run.
# Needs root, as chroot and bind mounts do. Called by scripts/test.sh --debian.
#   scripts/debian_root.sh 12|13
# A run holds $TARNWICK_DEBIAN_ROOTS/<suite>.lock (flock) for as long as it
# uses the root, and first unmounts whatever a run cut short left mounted in
# the root or in the unfinished <suite>.partial, so that nothing is removed
# through a mount. With TARNWICK_DEBIAN_CLEANUP_ONLY=1 it stops right after
# that clean-up and the removal of an unfinished root, for the test of them.
set -euo pipefail
case "${1:-}" in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *) echo "usage: scripts/debian_root.sh 12|13" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
roots=${TARNWICK_DEBIAN_ROOTS:-/var/tmp/tarnwick-debian}
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/debian_root.sh: needs root for chroot and mount" >&2
  exit 2
fi
mkdir -p "$roots"
# The paths as the mount table writes them.
roots=$(cd "$roots" && pwd -P)
root="$roots/$suite"

# One run at a time per root: another run's mounts are not leftovers. The
# descriptor is inherited, so that a run killed while its chroot still runs
# keeps the root until the last of them ends.
exec {lock}>"$roots/$suite.lock"
if ! flock -n "$lock"; then
  echo "scripts/debian_root.sh: waiting for the other run that uses $root" >&2
  flock "$lock"
fi

# Fills `below` with the mount points at or under $1, in the order of the
# mount table. The table writes a space, a tab, a newline and a backslash in
# a path as \040, \011, \012 and \134.
mounts_below() {
  local dir=$1 id parent devs source point rest
  below=()
  while read -r id parent devs source point rest; do
    if [[ $point == *\\* ]]; then
      point=${point//\\/\\0}
      printf -v point '%b' "$point"
    fi
    if [[ $point == "$dir" || $point == "$dir"/* ]]; then below+=("$point"); fi
  done </proc/self/mountinfo
}

# Unmounts everything at or under $1, one tree at a time from the top, and
# fails when something cannot be unmounted. Each tree is made private first:
# a mount that still shares events with the machine's own (an rbind of /dev
# not yet made a slave) would carry the unmounts of its submounts over to
# the machine's mounts at the same places, such as /dev/pts. Stacked mounts
# come off one by one, as each uncovers the next.
unmount_below() {
  local round i top
  for ((round = 0; round < 100; round++)); do
    mounts_below "$1"
    if [ ${#below[@]} -eq 0 ]; then return 0; fi
    # The shortest path is a tree's top; of a stack, the last listed is seen.
    top=${below[0]}
    for ((i = 1; i < ${#below[@]}; i++)); do
      if [ ${#below[i]} -le ${#top} ]; then top=${below[i]}; fi
    done
    mount --make-rprivate "$top" || return 1
    umount -R "$top" 2>/dev/null || umount -l "$top" || return 1
  done
  echo "scripts/debian_root.sh: still mounted under $1: ${below[*]}" >&2
  return 1
}

for dir in "$root" "$root.partial"; do
  if ! unmount_below "$dir"; then
    echo "scripts/debian_root.sh: cannot unmount what is mounted in $dir; removing nothing" >&2
    exit 1
  fi
done

# Only a root that debootstrap finished is used; a run cut short leaves one
# that is made again.
if [ ! -e "$root/.tarnwick-complete" ]; then rm -rf --one-file-system "$root" "$root.partial"; fi
if [ "${TARNWICK_DEBIAN_CLEANUP_ONLY:-}" = 1 ]; then exit 0; fi

bash "$repo/scripts/install_deps.sh" debootstrap

# The first Debian archive that the machine's apt sources name, the security
# archive aside; Debian's own when they name none.
mirror() {
  local uri
  uri=$(
    {
      grep -hE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ print $2 }'
      grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        grep -oE '[a-z]+://[^[:space:]]+'
    } | grep -v security | head -n 1
  )
  echo "${uri:-http://deb.debian.org/debian}"
}

if [ ! -e "$root/.tarnwick-complete" ]; then
  url=$(mirror)
  echo "making a Debian $1 ($suite) root in $root from $url" >&2
  debootstrap --variant=minbase "$suite" "$root.partial" "$url" >&2
  touch "$root.partial/.tarnwick-complete"
  mv "$root.partial" "$root"
fi

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do unmount_below "${mounted[i]}" || true; done
}
trap cleanup EXIT
for d in proc sys dev; do
  # Noted before it is made, so that the trap undoes it whatever fails after.
  mounted+=("$root/$d")
  mount --rbind "/$d" "$root/$d"
  mount --make-rslave "$root/$d"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The files git tracks or would track, as they are in the working tree.
rm -rf --one-file-system "$root/tarnwick"
mkdir -p "$root/tarnwick"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$root/tarnwick"
else
  (cd "$repo" && tar --exclude='./build*' --exclude=node_modules -cf - .) | tar -xf - -C "$root/tarnwick"
fi

chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 CI="${CI:-}" bash /tarnwick/scripts/test.sh --normal
