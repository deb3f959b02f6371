#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks what a packager relies
# on: the files the programs package installs, runtime dependencies that
# dpkg-shlibdeps computed from the libraries the programs and the imaging
# module link, plus the data files they open; every library of every
# program found from the unpacked package; and no lintian error in either
# package.
# Usage: package_test.sh <build folder> <program dir>
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh <build folder> <program dir>}" && pwd)
program_dir=${2:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vxdeb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/vxhelpers_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single vxhelpers package in: $(ls "$work")"
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
want=""
for f in camlink duoreel finalpass negdev negdev-imaging.so onnxruntime/libonnxruntime.so.1 scenecue scenecue-vision \
         vecseek vecseek-convert; do
  want+="./usr/$program_dir/$f "
done
for f in changelog.gz copyright onnxruntime/LICENSE onnxruntime/ThirdPartyNotices.txt; do
  want+="./usr/share/doc/vxhelpers/$f "
done
want+="./usr/share/lintian/overrides/vxhelpers "
[ "$files" = "$want" ] || fail "the package holds: $files"

[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
# One library of each program's field, found only by reading the ELF files
# (libraw and libvips are linked by the imaging module alone).
for lib in libc6 libraw libvips42 liblensfun libsentencepiece libsqlite3 libgphoto2-6 libudev1 \
           libopencv-imgproc libtesseract libavcodec libcairo2 tesseract-ocr-eng fonts-liberation; do
  [[ ", $depends" == *", $lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == vxhelpers-models* ]] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
echo "$(basename "$deb"): Depends: $depends"

# Every program and library of the package finds every library it needs
# (the private ONNX Runtime included) once unpacked.
dpkg-deb -x "$deb" "$work/root"
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  missing=$(ldd "$f" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "$f: $missing"
done < <(find "$work/root/usr/$program_dir" -type f -print0)

models=("$work"/vxhelpers-models_*.deb)
[ -f "${models[0]}" ] || fail "no vxhelpers-models package in: $(ls "$work")"
if command -v lintian >/dev/null; then
  for d in "$deb" "${models[0]}"; do
    lintian --fail-on error --suppress-tags-from-file /dev/null "$d" >"$work/lintian.log" 2>&1 ||
      { cat "$work/lintian.log" >&2; fail "lintian finds errors in $(basename "$d")"; }
    echo "$(basename "$d"): lintian: no error, $(grep -c "^W:" "$work/lintian.log" || true) warnings"
  done
else
  fail "lintian is not installed (scripts/install-deps)"
fi
