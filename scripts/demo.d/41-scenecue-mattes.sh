#!/usr/bin/env bash
# scenecue's selection mattes on Debian's darknet sample photos: the subject of
# a dog-and-bicycle photo, the man in a field, and the dog clicked on. Each
# matte is drawn below its record as characters (dark " .:-=+*#%@" light).
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
photos=/usr/share/darknet/data
out="$DEMO_DIR/mattes"
mkdir -p "$out"

show() {  # a grey 8-bit PNG as characters, 64 columns wide
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, idat, w, h = 8, b"", 0, 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour == 0, "grey 8-bit expected"
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw, rows, prev = zlib.decompress(idat), [], bytearray(w)
for y in range(h):
    f, line = raw[y * (w + 1)], bytearray(raw[y * (w + 1) + 1:(y + 1) * (w + 1)])
    for x in range(w):
        a = line[x - 1] if x else 0
        b, c = prev[x], (prev[x - 1] if x else 0)
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
cols = 64
lines = max(1, round(cols * h / w / 2))
ramp = " .:-=+*#%@"
for j in range(lines):
    y = min(h - 1, int((j + 0.5) * h / lines))
    print("    " + "".join(ramp[rows[y][min(w - 1, int((i + 0.5) * w / cols))] * len(ramp) // 256] for i in range(cols)))
PY
}

run() {
  echo "\$ scenecue $*"
  local start ms
  start=$(date +%s%N)
  "$VX_BIN/scenecue" "$@" || true
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '  (%d.%d s)\n' $((ms / 1000)) $((ms % 1000 / 100))
}

echo "1. subject-matte: a 68x68 saliency heat map; the dog and the bicycle glow, the sky stays dark."
run subject-matte "$photos/dog.jpg" "$out/subject.png"
show "$out/subject.png"

echo "2. person-matte: the man in the blue jacket, white; the dog and the horse beside him stay black."
run person-matte "$photos/person.jpg" "$out/people.png"
show "$out/people.png"

echo "3. foreground-matte at (0.25, 0.7): the dog alone, cut from the bicycle it leans on."
run foreground-matte "$photos/dog.jpg" "$out/dog.png" 0.25 0.7
show "$out/dog.png"

echo "4. Failures leave no file: a click on empty sky, and a photo without people."
run foreground-matte "$photos/dog.jpg" "$out/sky.png" 0.9 0.05
run person-matte "$photos/dog.jpg" "$out/nobody.png"
ls "$out"
