#!/usr/bin/env bash
# Builds and tests the normal configuration, the allocation-failure sweep
# included, inside a Debian root of the given release, made with debootstrap
# from the machine's own Debian mirror. The root is kept for later runs in
# $TARNWICK_DEBIAN_ROOTS (default /var/tmp/tarnwick-debian), and made from
# nothing when it is absent; the sources are copied in afresh each run.
# Needs root, as chroot and bind mounts do. Called by scripts/test.sh --debian.
#   scripts/debian_root.sh 12|13
set -euo pipefail
case "${1:-}" in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *) echo "usage: scripts/debian_root.sh 12|13" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
roots=${TARNWICK_DEBIAN_ROOTS:-/var/tmp/tarnwick-debian}
root="$roots/$suite"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/debian_root.sh: needs root for chroot and mount" >&2
  exit 2
fi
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

# Only a root that debootstrap finished is used; a run cut short leaves one
# that is made again.
if [ ! -e "$root/.tarnwick-complete" ]; then
  rm -rf "$root" "$root.partial"
  mkdir -p "$roots"
  url=$(mirror)
  echo "making a Debian $1 ($suite) root in $root from $url" >&2
  debootstrap --variant=minbase "$suite" "$root.partial" "$url" >&2
  touch "$root.partial/.tarnwick-complete"
  mv "$root.partial" "$root"
fi

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
for d in proc sys dev; do
  mount --rbind "/$d" "$root/$d"
  mount --make-rslave "$root/$d"
  mounted+=("$root/$d")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The files git tracks or would track, as they are in the working tree.
rm -rf "$root/tarnwick"
mkdir -p "$root/tarnwick"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$root/tarnwick"
else
  (cd "$repo" && tar --exclude='./build*' --exclude=node_modules -cf - .) | tar -xf - -C "$root/tarnwick"
fi

chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 CI="${CI:-}" bash /tarnwick/scripts/test.sh --normal
