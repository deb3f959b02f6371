#!/usr/bin/env bash
# vecseek: the visual search daemon on a tiny generated SigLIP-shaped model
# (no real weights ship with the project), a tokenizer trained on the spot,
# and a small index of picture embeddings made by the daemon itself.
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
out="$DEMO_DIR/vecseek"
model="$out/model"
mkdir -p "$model" "$out/pictures"

"$VX_BIN/vecseek_bench_tool" model "$model" tiny
words="a photo of the dog cat beach mountain sunset black white street portrait river city night snow old house"
for i in $(seq 1 300); do echo "$words" | tr ' ' '\n' | shuf -n 8 --random-source=<(yes) | tr '\n' ' '; echo; done >"$out/corpus.txt"
spm_train --input="$out/corpus.txt" --model_prefix="$model/spiece" --vocab_size=40 --hard_vocab_limit=false \
  --pad_id=0 --eos_id=1 --unk_id=2 --bos_id=-1 --minloglevel=2

# Pictures: photos left by earlier steps when there are some, else generated ones.
mapfile -t photos < <(find "$DEMO_DIR" \( -path "$out" -o -path "$DEMO_DIR/camlink" \) -prune -o -type f \( -iname '*.jpg' -o -iname '*.png' \) -print 2>/dev/null | sort | head -6)
if [ ${#photos[@]} -lt 3 ]; then
  photos=()
  for rgb in "200 40 40" "40 200 40" "40 40 200"; do
    f="$out/pictures/${rgb// /-}.ppm"
    /usr/bin/python3 -c "import sys; r, g, b = map(int, sys.argv[2:]); open(sys.argv[1], 'wb').write(b'P6 64 48 255\\n' + bytes([r, g, b]) * 3072)" "$f" $rgb
    photos+=("$f")
  done
fi

echo "--- protocol: a bad line, an unknown request, a text request (first numbers only)"
printf '%s\n' 'not json' '{"id":3,"type":"IMAGE"}' '{"id":7,"type":"text","query":"A dog, on the Beach!"}' |
  "$VX_BIN/vecseek" daemon "$model" | cut -c1-160

echo "--- embedding ${#photos[@]} pictures and storing them as a half-precision index"
/usr/bin/python3 - "$VX_BIN/vecseek" "$model" "$out/index.db" "${photos[@]}" <<'PY'
import json, sqlite3, struct, subprocess, sys
binary, model, db, photos = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
p = subprocess.Popen([binary, "daemon", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
c = sqlite3.connect(db)
c.execute("DROP TABLE IF EXISTS visual_embeddings")
c.execute("CREATE TABLE visual_embeddings(photo_id TEXT, path_hint TEXT, source_id TEXT, embedding BLOB)")
for i, path in enumerate(photos):
    p.stdin.write(json.dumps({"id": i, "type": "image", "path": path}) + "\n"); p.stdin.flush()
    r = json.loads(p.stdout.readline())
    if "embedding" not in r:
        print(f"  skipped {path}: {r.get('error')}")
        continue
    blob = struct.pack("<768e", *r["embedding"])
    c.execute("INSERT INTO visual_embeddings VALUES(?,?,?,?)", (f"photo-{i}", path, "demo", blob))
c.commit()
p.stdin.write(json.dumps({"id": 99, "type": "search", "query": "a dog on the beach", "database": db, "limit": 3}) + "\n")
p.stdin.flush()
r = json.loads(p.stdout.readline())
print(f"search: indexed {r['indexed']}, mean score {r['scoreMean']:.4f}, deviation {r['scoreDeviation']:.4f}, exact {r['exact']}")
for hit in r["results"]:
    print(f"  {hit['score']:+.5f}  {hit['photoId']}  {hit['pathHint']}")
PY
echo "(a tiny random model ranks at random; with a real SigLIP checkpoint installed by vecseek-convert the same steps rank by meaning)"
