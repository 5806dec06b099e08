#!/usr/bin/env bash
# Installs the Debian packages the build needs and that are missing.
# Usage: tools/install-deps.sh PACKAGE...
#
# Uses sudo when not run as root, refreshes the package lists only when a
# package is unknown to them, and never fails the build: a package that
# cannot be had leaves the parts that need it out (CMake says which).
set -uo pipefail

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: not a Debian system, install by hand: $*" >&2
  exit 0
fi

missing=()
for pkg in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}; not root and no sudo, install them by hand" >&2
    exit 0
  fi
  sudo=(sudo)
fi

# A package without an install candidate is not in the lists yet.
for pkg in "${missing[@]}"; do
  candidate=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [[ -z $candidate || $candidate == "(none)" ]]; then
    echo "install-deps: $pkg not in the package lists, running apt-get update" >&2
    "${sudo[@]}" apt-get update -q || true
    break
  fi
done

echo "install-deps: installing ${missing[*]}" >&2
if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: could not install ${missing[*]}; building without them" >&2
fi
exit 0
