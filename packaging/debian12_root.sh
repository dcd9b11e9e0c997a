#!/usr/bin/env bash
# A minimal Debian 12 root with Python, venv and pip only: no HDF5, libdeflate or ISA-L,
# none of the libraries the development build links. The self-contained wheel is installed
# and tried there (tests/install/test_wheel_install.py). Kept outside the checkout, in
# ${VELTRAX_WHEEL_CACHE:-${XDG_CACHE_HOME:-~/.cache}/veltrax-wheel}/debian12-root, and made
# anew when missing; prints its path.
set -euo pipefail
CACHE=${VELTRAX_WHEEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrax-wheel}
ROOT=$CACHE/debian12-root
MIRROR=${VELTRAX_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ -f "$ROOT/.complete" ]; then
  echo "$ROOT"
  exit 0
fi
command -v debootstrap >/dev/null || { echo "debootstrap is missing (Debian package debootstrap)" >&2; exit 1; }
mkdir -p "$CACHE"
exec 9>"$CACHE/.root-lock"
flock 9
if [ -f "$ROOT/.complete" ]; then
  echo "$ROOT"
  exit 0
fi
rm -rf "$ROOT.partial"
echo "[debian12-root] debootstrap into $ROOT" >&2
debootstrap --variant=minbase --include=python3,python3-venv,python3-pip,ca-certificates \
  bookworm "$ROOT.partial" "$MIRROR" >&2
# What the root must not have, or the proof proves nothing.
for lib in libhdf5 libdeflate libisal libsz; do
  if chroot "$ROOT.partial" dpkg -l | grep -q "^ii  $lib"; then
    echo "[debian12-root] $lib is installed in the root" >&2
    exit 1
  fi
done
rm -rf "$ROOT.partial/var/cache/apt/archives/"*.deb
touch "$ROOT.partial/.complete"
rm -rf "$ROOT"
mv "$ROOT.partial" "$ROOT"
echo "$ROOT"
