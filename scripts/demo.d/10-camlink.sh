#!/usr/bin/env bash
# camlink: a folder served by libgphoto2's Directory Browse driver stands in
# for a USB camera (camlink_sim --folder-camera). The demo lists it, imports
# two photographs and copies a new "capture" in a tether session.
set -euo pipefail
bin=${VX_BIN:?}
dir=${DEMO_DIR:?}/camlink
rm -rf "$dir" && mkdir -p "$dir/card/DCIM/100DEMO"
for i in 1 2; do
  head -c $((200000 * i)) /dev/urandom > "$dir/card/DCIM/100DEMO/IMG_000$i.JPG"
done
id=usb-04a9-32b4-FOLDER1
: > "$dir/out.jsonl"
# Waits (up to 20 s) until the bridge has written a line matching $1.
await() {
  for _ in $(seq 200); do grep -q "$1" "$dir/out.jsonl" && return 0; sleep 0.1; done
  echo "camlink demo: gave up waiting for $1" >&2
}
{
  await '"ready":true'
  echo '{"id":1,"command":"state"}'
  echo "{\"id\":2,\"command\":\"import-catalog\",\"cameraId\":\"$id\"}"
  await '"id":"2"'
  # Tokens of a Directory Browse camera are UUIDs: take them from the catalog.
  tokens=$(grep -o '"token":"[^"]*"' "$dir/out.jsonl" | cut -d'"' -f4 | sed 's/.*/"&"/' | paste -sd, -)
  echo "{\"id\":3,\"command\":\"import-download\",\"cameraId\":\"$id\",\"tokens\":[$tokens],\"directory\":\"$dir/import\"}"
  await '"id":"3"'
  echo "{\"id\":4,\"command\":\"begin\",\"sessionId\":\"demo\",\"directory\":\"$dir/session\"}"
  await '"id":"4"'
  head -c 300000 /dev/urandom > "$dir/card/new.tmp" && mv "$dir/card/new.tmp" "$dir/card/DCIM/100DEMO/IMG_0003.JPG"
  await '"type":"downloaded"'
  echo '{"id":5,"command":"end"}'
  echo '{"id":6,"command":"shutdown"}'
} | "$bin/camlink_sim" --folder-camera "$dir/card" > "$dir/out.jsonl"
echo "bridge output (one JSON line per reply or event; camera objects shortened):"
sed -E 's/"camera":\{[^}]*"ready":(true|false)[^}]*\}/"camera":{…"ready":\1…}/g; s/"cameras":\[[^]]*\]/"cameras":[…]/' "$dir/out.jsonl" | cut -c1-220
echo
echo "imported files:"
(cd "$dir" && find import -type f | sort)
echo "tether session folder (hidden temporary file and receipt):"
ls -A "$dir/session"
echo "receipt:"
cat "$dir"/session/.QTR-TETHER-*.json; echo
