#!/usr/bin/env bash
# Builds the static, position-independent libraries the self-contained wheel links:
# HDF5 (thread-safe, no network drivers), libdeflate, ISA-L and zlib, each from Debian's
# source package. Sources come through `apt-get source` with a private sources list and
# private state and cache directories: the machine's own apt configuration is never read
# for sources nor changed.
#
# Usage: packaging/build_static_deps.sh            prints the install prefix (builds it when missing)
# The prefix lives outside the checkout, in ${VELTRAX_WHEEL_CACHE:-${XDG_CACHE_HOME:-~/.cache}/veltrax-wheel},
# named after the versions, so repeated runs and CI on one machine reuse it.
set -euo pipefail

# One place for the versions: moving HDF5 to another release is a change of these lines
# (and of the SHA-256 recorded for its upstream tarball).
HDF5_SUITE=trixie
HDF5_DEBIAN_VERSION=1.14.5+repack-3
HDF5_ORIG_SHA256=71cdb04c151ef4e8a7f88907adfc4f3b75afd44e96fbd55775e1c9d7c4e7c112
LIBDEFLATE_SUITE=bookworm
LIBDEFLATE_DEBIAN_VERSION=1.14-1
LIBDEFLATE_ORIG_SHA256=89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac
LIBISAL_SUITE=bookworm
LIBISAL_DEBIAN_VERSION=2.30.0-5
LIBISAL_ORIG_SHA256=f363f1be3d657d5676cef5253ee2233e60116e2fa9c9de86881185bf81e0e4b8
ZLIB_SUITE=bookworm
ZLIB_DEBIAN_VERSION=1:1.2.13.dfsg-1
ZLIB_ORIG_SHA256=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1

upstream() { local v=${1#*:}; echo "${v%-*}"; }   # 1:1.2.13.dfsg-1 -> 1.2.13.dfsg
MIRROR=${VELTRAX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
JOBS=${VELTRAX_WHEEL_JOBS:-2}
CACHE=${VELTRAX_WHEEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrax-wheel}
TAG="hdf5-$(upstream $HDF5_DEBIAN_VERSION)_deflate-$(upstream $LIBDEFLATE_DEBIAN_VERSION)"
TAG+="_isal-$(upstream $LIBISAL_DEBIAN_VERSION)_zlib-$(upstream $ZLIB_DEBIAN_VERSION)"
PREFIX=$CACHE/deps-$TAG

say() { printf '[static-deps] %s\n' "$*" >&2; }

if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

for tool in apt-get dpkg-source make gcc nasm autoreconf libtoolize; do
  command -v "$tool" >/dev/null || { say "missing $tool (Debian: dpkg-dev build-essential nasm autoconf automake libtool)"; exit 1; }
done

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9   # one build at a time per cache; a waiting run then finds the finished prefix
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

APT=$CACHE/apt
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial"
{
  for suite in $(printf '%s\n' $HDF5_SUITE $LIBDEFLATE_SUITE $LIBISAL_SUITE $ZLIB_SUITE | sort -u); do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR $suite main"
  done
} >"$APT/sources.list"
APT_OPTS=(-o "Dir::Etc::SourceList=$APT/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache" -o APT::Sandbox::User=root)

WORK=$(mktemp -d "$CACHE/work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
say "package lists into $APT"
apt-get "${APT_OPTS[@]}" -qq update >&2

# fetch PACKAGE VERSION SHA256: downloads the source package (apt checks it against the
# signed index), checks the upstream tarball against the SHA-256 recorded above, unpacks it
# with Debian's patches applied, and prints the source directory.
fetch() {
  local pkg=$1 ver=$2 sha=$3 orig dir
  (cd "$WORK" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg=$ver" >&2)
  orig=$(ls "$WORK/${pkg}_$(upstream "$ver").orig.tar."*)
  if [ "$(sha256sum "$orig" | cut -d' ' -f1)" != "$sha" ]; then
    say "SHA-256 of $(basename "$orig") differs from the recorded $sha"
    exit 1
  fi
  dir=$WORK/$pkg-src
  dpkg-source -x "$WORK/${pkg}_${ver#*:}.dsc" "$dir" >/dev/null
  # The wheel carries the licence of everything it bundles.
  cp "$dir/debian/copyright" "$STAGE/licenses/$pkg.copyright"
  echo "$dir"
}

STAGE=$PREFIX.partial
rm -rf "$STAGE"
mkdir -p "$STAGE/lib" "$STAGE/include" "$STAGE/licenses"
FLAGS="-O2 -fPIC -fvisibility=hidden"

say "zlib $ZLIB_DEBIAN_VERSION"
src=$(fetch zlib "$ZLIB_DEBIAN_VERSION" $ZLIB_ORIG_SHA256)
(cd "$src" && CFLAGS="$FLAGS" ./configure --static --prefix="$STAGE" >&2 && make -j"$JOBS" libz.a >&2 &&
  cp libz.a "$STAGE/lib/" && cp zlib.h zconf.h "$STAGE/include/")

say "libdeflate $LIBDEFLATE_DEBIAN_VERSION"
src=$(fetch libdeflate "$LIBDEFLATE_DEBIAN_VERSION" $LIBDEFLATE_ORIG_SHA256)
(cd "$src" && make -j"$JOBS" CFLAGS="$FLAGS" libdeflate.a >&2 &&
  cp libdeflate.a "$STAGE/lib/" && cp libdeflate.h "$STAGE/include/")

say "ISA-L $LIBISAL_DEBIAN_VERSION"
src=$(fetch libisal "$LIBISAL_DEBIAN_VERSION" $LIBISAL_ORIG_SHA256)
(cd "$src" && ./autogen.sh >&2 &&
  CFLAGS="$FLAGS" ./configure --prefix="$STAGE" --disable-shared --enable-static --with-pic >&2 &&
  make -j"$JOBS" >&2 && make install >&2)

say "HDF5 $HDF5_DEBIAN_VERSION (the longest step)"
src=$(fetch hdf5 "$HDF5_DEBIAN_VERSION" $HDF5_ORIG_SHA256)
# Thread-safe as the development build's library; no high-level, C++ or Fortran layers;
# none of the network drivers (ROS3, mirror: no curl, no OpenSSL); only zlib as a filter.
(cd "$src" && CFLAGS="$FLAGS" ./configure --prefix="$STAGE" \
    --disable-shared --enable-static --with-pic --enable-threadsafe --disable-hl \
    --disable-cxx --disable-fortran --disable-java --disable-tests --disable-tools \
    --disable-ros3-vfd --disable-mirror-vfd --disable-direct-vfd --disable-parallel \
    --with-zlib="$STAGE" --without-szlib --enable-build-mode=production --disable-doxygen-doc >&2 &&
  make -j"$JOBS" -C src >&2 && make -C src install >&2)

rm -rf "$STAGE/lib/pkgconfig" "$STAGE/lib/"*.la "$STAGE/share" "$STAGE/bin" "$STAGE/lib/libhdf5.settings"
cat >"$STAGE/VERSIONS" <<EOF
hdf5 $HDF5_DEBIAN_VERSION ($HDF5_SUITE) orig sha256 $HDF5_ORIG_SHA256
libdeflate $LIBDEFLATE_DEBIAN_VERSION ($LIBDEFLATE_SUITE) orig sha256 $LIBDEFLATE_ORIG_SHA256
libisal $LIBISAL_DEBIAN_VERSION ($LIBISAL_SUITE) orig sha256 $LIBISAL_ORIG_SHA256
zlib $ZLIB_DEBIAN_VERSION ($ZLIB_SUITE) orig sha256 $ZLIB_ORIG_SHA256
EOF
touch "$STAGE/.complete"
rm -rf "$PREFIX"
mv "$STAGE" "$PREFIX"
say "built into $PREFIX"
echo "$PREFIX"
