#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond the ordinary build: clang with its
# sanitizer and libFuzzer runtimes (Debian 12 ships them as clang 14). Only
# what is missing is installed; `make test` never needs clang. The ordinary
# build's packages come from ensure-deps.sh.
set -euo pipefail

apt_packages=(clang libclang-rt-14-dev)
missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
