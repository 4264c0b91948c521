#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any further
# packages named as arguments; only those missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libsqlite3-dev nlohmann-json3-dev libicu-dev uuid-dev libgtest-dev lsof util-linux "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
