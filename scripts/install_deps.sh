#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any further
# packages named as arguments; only those missing. With nothing missing it
# costs one package query, as every start of scripts/run.sh pays it.
set -euo pipefail
packages=(cmake g++ make pkg-config libsqlite3-dev nlohmann-json3-dev libicu-dev uuid-dev libgtest-dev lsof util-linux "$@")
declare -A installed=()
# One query for all: a name dpkg does not know is only missing from its
# answer (and its complaint about it is not ours to show).
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
