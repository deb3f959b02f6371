#!/usr/bin/env bash
# Builds the Debian package of the programs with CPack and checks what a
# packager relies on: the files it installs, and runtime dependencies that
# dpkg-shlibdeps computed from the libraries the programs and the imaging
# module link, plus the data files they open.
# Usage: package_test.sh <build folder> <program dir>
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh <build folder> <program dir>}" && pwd)
program_dir=${2:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vxdeb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The models package is left out here: it only copies the checkout's store.
(cd "$build" && cpack -G DEB -B "$work" -D CPACK_COMPONENTS_ALL=programs) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/vxhelpers_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single vxhelpers package in: $(ls "$work")"
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
want=""
for f in camlink duoreel finalpass negdev negdev-imaging.so scenecue scenecue-vision vecseek vecseek-convert; do
  want+="./usr/$program_dir/$f "
done
[ "$files" = "$want" ] || fail "the package holds: $files"

[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
# One library of each program's field, found only by reading the ELF files
# (libraw and libvips are linked by the imaging module alone).
for lib in libc6 libraw libvips42 liblensfun libsentencepiece libsqlite3 libgphoto2-6 libudev1 \
           libopencv-dnn libtesseract libavcodec libcairo2 tesseract-ocr-eng fonts-liberation; do
  [[ ", $depends" == *", $lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == vxhelpers-models* ]] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
echo "$(basename "$deb"): Depends: $depends"
