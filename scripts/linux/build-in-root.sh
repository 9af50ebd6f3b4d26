#!/bin/sh
# Runs inside the Debian 11 build root (the tree at /src, read-only; a build folder at /build):
# builds the launcher, its window program and the reader against the root's static Tcl/Tk, expat
# and OpenSSL and leaves them in /build/debian11/release with the root's Tcl and Tk script
# folders.
# The C++ runtime goes into every binary: the systems we aim at may have an older one.
#   build-in-root.sh [CMAKE_OPTION...]
set -eu
build=/build/debian11
cmake -S /src -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_STATIC_RELEASE=ON \
    -DLAUNCHER_BUILD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS="-static-libstdc++ -static-libgcc" "$@" >/dev/null
cmake --build "$build" -j "${QUARN_JOBS:-2}" --target quarn-oskel-launcher quarn-oskel-window stfs-extract
out=$build/release
rm -rf "$out"
mkdir -p "$out"
cp "$build/quarn-oskel-launcher" "$build/quarn-oskel-window" "$build/stfs-extract" "$out/"
strip "$out/quarn-oskel-launcher" "$out/quarn-oskel-window" "$out/stfs-extract"
tcl_lib=$(echo 'puts [info library]' | tclsh8.6)
cp -rL "$tcl_lib" "$out/tcl8.6"
cp -rL "$(dirname "$tcl_lib")/tk8.6" "$out/tk8.6"
# Notices of what the binaries carry: Tcl/Tk, expat, OpenSSL and the GCC runtime (libgcc,
# libstdc++), from the root's packages they were built from.
mkdir -p "$out/licences"
for notice in tcl:libtcl8.6 tk:libtk8.6 expat:libexpat1 openssl:libssl1.1 gcc-runtime:libstdc++6; do
    src=/usr/share/doc/${notice#*:}/copyright
    [ -s "$src" ] || { echo "build-in-root: missing licence notice $src" >&2; exit 1; }
    cp "$src" "$out/licences/${notice%%:*}.txt"
done
