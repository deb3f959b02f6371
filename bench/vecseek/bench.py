#!/usr/bin/python3
"""vecseek benchmarks, each against its peer in the same run (alternating rounds).

search: a `search` request over a generated index of --rows rows, against
  (b) the bare SQLite floor (the same statement, stepping rows and touching
      each blob), without and with memory mapping, and
  (c) a Python sqlite3 + numpy scan computing the same scores.
embed:  `image` and `text` latency with SigLIP-B/16 shapes (random weights)
  against the same forward pass in PyTorch, or, with --old <vecseek binary>,
  against another build of the daemon (an older one): steady request latency,
  the first request after start (loading included), peak memory, and the
  agreement of the two daemons' embeddings (cosine).

    bench/vecseek/bench.py [--bin build/bin] [--work /tmp/vecseek-bench] [--rows 1000000]
                           [--old /path/to/old/vecseek] [search] [embed]

Needs python3-numpy and python3-torch (Debian). The environment's OpenBLAS
settings are left as they are.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STATEMENT = "SELECT photo_id,path_hint,source_id,embedding FROM visual_embeddings"


def figure(work, unit, ours, peer=None, against=None, ratio=None, goal=None):
    """Appends one figure as a JSON line to $VX_BENCH_SUMMARY, which scripts/bench sets to gather every
    benchmark's figures into one table (see bench/summary.sh); run by hand, nothing changes."""
    path = os.environ.get("VX_BENCH_SUMMARY")
    if not path:
        return
    with open(path, "a") as f:
        f.write(json.dumps({"work": work, "unit": unit, "ours": ours, "peer": peer, "against": against,
                            "ratio": ratio, "goal": goal}) + "\n")


class Daemon:
    def __init__(self, binary, model):
        self.p = subprocess.Popen([binary, "daemon", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def cpu(self):
        """(seconds on a processor of the thread that reads requests, of the whole process)."""
        with open(f"/proc/{self.p.pid}/task/{self.p.pid}/schedstat") as f:
            main = int(f.read().split()[0]) / 1e9
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return main, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def request(self, req):
        t = time.perf_counter()
        self.p.stdin.write((json.dumps(req) + "\n").encode())
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        elapsed = time.perf_counter() - t
        reply = json.loads(line)
        if "error" in reply:
            sys.exit("vecseek: " + reply["error"])
        return elapsed, reply

    def timed(self, req):
        """Like request, adding the processor time of the main thread and of the process."""
        main0, all0 = self.cpu()
        elapsed, reply = self.request(req)
        main1, all1 = self.cpu()
        return elapsed, main1 - main0, all1 - all0, reply

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def train_tokenizer(work):
    out = os.path.join(work, "spiece.model")
    if os.path.exists(out):
        return out
    corpus = os.path.join(work, "corpus.txt")
    words = "a photo of the dog cat beach mountain sunset black white street portrait river city night snow".split()
    with open(corpus, "w") as f:
        for i in range(2000):
            f.write(" ".join(words[(i * 7 + j * 3) % len(words)] for j in range(10)) + "\n")
    subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + os.path.join(work, "spiece"),
                    "--vocab_size=40", "--hard_vocab_limit=false", "--pad_id=0", "--eos_id=1", "--unk_id=2",
                    "--bos_id=-1", "--minloglevel=2"], check=True)
    return out


def model_dir(args, kind):
    d = os.path.join(args.work, "model-" + kind)
    if not os.path.exists(os.path.join(d, "compiled", "text.safetensors")):
        os.makedirs(d, exist_ok=True)
        subprocess.run([os.path.join(args.bin, "vecseek_bench_tool"), "model", d, kind], check=True)
    shutil.copy(train_tokenizer(args.work), os.path.join(d, "spiece.model"))
    return d


def make_index(path, rows):
    if os.path.exists(path):
        with sqlite3.connect(path) as c:
            if c.execute("SELECT count(*) FROM visual_embeddings").fetchone()[0] == rows:
                return
        os.remove(path)
    print(f"generating {rows} rows in {path} ...", flush=True)
    rng = np.random.default_rng(1)
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE visual_embeddings(photo_id TEXT, path_hint TEXT, source_id TEXT, embedding BLOB)")
    chunk = 50000
    for start in range(0, rows, chunk):
        n = min(chunk, rows - start)
        v = rng.standard_normal((n, 768), dtype=np.float32)
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        blobs = v.astype("<f2")
        c.executemany("INSERT INTO visual_embeddings VALUES(?,?,?,?)",
                      ((f"photo-{start + i}", f"/Photos/{start + i}.jpg", "library", blobs[i].tobytes())
                       for i in range(n)))
        c.commit()
    c.close()


def floor_scan(args, db, mmap):
    """(rows, wall seconds, processor seconds) of the bare scan."""
    cmd = [os.path.join(args.bin, "vecseek_bench_tool"), "floor", db] + (["mmap"] if mmap else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), float(out[3])


def numpy_scan(db, q, k):
    t = time.perf_counter()
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    cur = c.execute(STATEMENT)
    q64 = q.astype(np.float64)
    best_s = np.empty(0)
    best_r = []
    count, total, total2 = 0, 0.0, 0.0
    while True:
        rows = cur.fetchmany(20000)
        if not rows:
            break
        rows = [r for r in rows if r[3] is not None and len(r[3]) == 1536]
        m = np.frombuffer(b"".join(r[3] for r in rows), dtype="<f2").reshape(-1, 768).astype(np.float64)
        s = m @ q64
        count += len(s)
        total += s.sum()
        total2 += (s * s).sum()
        alls = np.concatenate([best_s, s])
        allr = best_r + rows
        keep = np.argsort(-alls, kind="stable")[:k]
        best_s = alls[keep]
        best_r = [allr[i] for i in keep]
    c.close()
    elapsed = time.perf_counter() - t
    return count, elapsed, [r[0] for r in best_r[:5]]


def bench_search(args):
    db = os.path.join(args.work, f"index-{args.rows}.db")
    make_index(db, args.rows)
    daemon = Daemon(os.path.join(args.bin, "vecseek"), model_dir(args, "tiny"))
    _, text = daemon.request({"type": "text", "query": "a dog on the beach"})
    q = np.array(text["embedding"], dtype=np.float32)
    q = (q.astype(np.float64) / np.sqrt(np.sum(q.astype(np.float64) ** 2))).astype(np.float32)
    daemon.request({"type": "search", "query": "a dog on the beach", "database": db})  # warm the page cache
    res = {k: [] for k in ("vecseek", "floor", "floor+mmap", "python")}
    cpu = {k: [] for k in ("vecseek request thread", "vecseek process", "floor")}
    for _ in range(args.rounds):
        t, main, total, reply = daemon.timed(
            {"type": "search", "query": "a dog on the beach", "database": db, "limit": 1200})
        res["vecseek"].append(reply["indexed"] / t)
        cpu["vecseek request thread"].append(main)
        cpu["vecseek process"].append(total)
        n, s, c = floor_scan(args, db, False)
        res["floor"].append(n / s)
        cpu["floor"].append(c)
        n, s, _ = floor_scan(args, db, True)
        res["floor+mmap"].append(n / s)
        n, s, top = numpy_scan(db, q, 1200)
        res["python"].append(n / s)
        ours = [r["photoId"] for r in reply["results"][:5]]
        if ours != top:
            print("warning: top results differ:", ours, top)
    daemon.close()
    med = {k: statistics.median(v) for k, v in res.items()}
    print(f"search over {args.rows} rows, median of {args.rounds} alternating rounds:")
    for k, v in med.items():
        print(f"  {k:12s} {v / 1e6:8.3f} M rows/s  {args.rows / v * 1000:9.1f} ms per search")
    print(f"  vecseek / floor        {med['vecseek'] / med['floor']:.2f}x  (goal >= 0.95)")
    print(f"  vecseek / floor+mmap   {med['vecseek'] / med['floor+mmap']:.2f}x")
    print(f"  floor+mmap / floor     {med['floor+mmap'] / med['floor']:.2f}x")
    print(f"  vecseek / python       {med['vecseek'] / med['python']:.2f}x  (goal >= 4)")
    work = f"vecseek search over {args.rows} rows"
    figure(work, "M rows/s", med["vecseek"] / 1e6, med["floor"] / 1e6, "bare SQLite scan",
           med["vecseek"] / med["floor"], ">= 0.95")
    figure(work, "M rows/s", med["vecseek"] / 1e6, med["python"] / 1e6, "Python sqlite3 + numpy",
           med["vecseek"] / med["python"], ">= 4")
    # Processor time: what the wall-clock figures come to when each thread has
    # a processor of its own (the worker scoring beside the stepping thread).
    cmed = {k: statistics.median(v) for k, v in cpu.items()}
    print("processor time per search (median):")
    for k, v in cmed.items():
        print(f"  {k:20s} {v * 1000:9.1f} ms")
    print(f"  vecseek request thread / floor  {cmed['vecseek request thread'] / cmed['floor']:.3f}x  (goal <= 1.05)")
    figure(f"{work}: processor time of the request thread", "ms", cmed["vecseek request thread"] * 1000,
           cmed["floor"] * 1000, "bare SQLite scan", cmed["vecseek request thread"] / cmed["floor"], "<= 1.05")
    print(f"  vecseek process / floor         {cmed['vecseek process'] / cmed['floor']:.3f}x")
    per_row = 1e9 / args.rows
    print(f"  per row: request thread {cmed['vecseek request thread'] * per_row:.0f} ns,"
          f" floor {cmed['floor'] * per_row:.0f} ns")
    print(f"machine: {os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f}")


def bench_embed(args):
    import torch
    sys.path.insert(0, os.path.join(ROOT, "tests", "vecseek", "golden"))
    import make_golden as ref
    torch.set_num_threads(os.cpu_count())
    model = model_dir(args, "b16")
    picture = os.path.join(args.work, "picture.ppm")
    rng = np.random.default_rng(2)
    pixels = rng.integers(0, 256, (224, 224, 3), dtype=np.uint8)
    with open(picture, "wb") as f:
        f.write(b"P6 224 224 255\n" + pixels.tobytes())
    rgb = pixels.tobytes()
    ids = [5, 6, 7, 8, 9, 1] + [1] * 58
    daemon = Daemon(os.path.join(args.bin, "vecseek"), model)
    res = {"vecseek image": [], "torch image": [], "vecseek text": [], "torch text": []}
    with torch.no_grad():
        vw, vm = ref.read_safetensors(os.path.join(model, "compiled", "image.safetensors"))
        tw, tm = ref.read_safetensors(os.path.join(model, "compiled", "text.safetensors"))
        daemon.request({"type": "image", "path": picture})
        daemon.request({"type": "text", "query": "a dog"})
        ref.vision(vw, vm, rgb)
        ref.text(tw, tm, ids)
        for _ in range(args.rounds):
            res["vecseek image"].append(daemon.request({"type": "image", "path": picture})[0])
            t = time.perf_counter()
            ref.vision(vw, vm, rgb)
            res["torch image"].append(time.perf_counter() - t)
            res["vecseek text"].append(daemon.request({"type": "text", "query": "a dog on the beach"})[0])
            t = time.perf_counter()
            ref.text(tw, tm, ids)
            res["torch text"].append(time.perf_counter() - t)
    daemon.close()
    med = {k: statistics.median(v) * 1000 for k, v in res.items()}
    print(f"embedding latency at SigLIP-B/16 shapes, median of {args.rounds} alternating rounds "
          f"({os.cpu_count()} threads each):")
    for k, v in med.items():
        print(f"  {k:14s} {v:8.1f} ms")
    print(f"  image vecseek / torch  {med['vecseek image'] / med['torch image']:.2f}x  (goal <= 1.0)")
    print(f"  text  vecseek / torch  {med['vecseek text'] / med['torch text']:.2f}x  (goal <= 1.0)")
    for kind in ("image", "text"):
        figure(f"vecseek {kind} embedding, SigLIP-B/16 shapes", "ms", med[f"vecseek {kind}"], med[f"torch {kind}"],
               "PyTorch", med[f"vecseek {kind}"] / med[f"torch {kind}"], "<= 1.0")


def peak_memory_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cosine(a, b):
    a, b = np.array(a, dtype=np.float64), np.array(b, dtype=np.float64)
    return float(a @ b / np.sqrt((a @ a) * (b @ b)))


def bench_embed_old(args):
    """This build's daemon against args.old, alternating, at SigLIP-B/16 shapes."""
    model = model_dir(args, "b16")
    picture = os.path.join(args.work, "picture.ppm")
    rng = np.random.default_rng(2)
    with open(picture, "wb") as f:
        f.write(b"P6 224 224 255\n" + rng.integers(0, 256, (224, 224, 3), dtype=np.uint8).tobytes())
    image = {"type": "image", "path": picture}
    text = {"type": "text", "query": "a dog on the beach"}
    binaries = {"new": os.path.join(args.bin, "vecseek"), "old": args.old}
    order = ["old", "new"]

    # First requests after start (each loads its tower) and the peak memory of
    # a session that loads both towers.
    first = {f"{who} {kind}": [] for who in order for kind in ("image", "text")}
    peak = {who: [] for who in order}
    for r in range(args.start_rounds):
        for who in (order if r % 2 == 0 else order[::-1]):
            d = Daemon(binaries[who], model)
            first[f"{who} image"].append(d.request(image)[0])
            first[f"{who} text"].append(d.request(text)[0])
            peak[who].append(peak_memory_mb(d.p.pid))
            d.close()

    daemons = {who: Daemon(binaries[who], model) for who in order}
    replies = {}
    for who in order:
        replies[who] = (daemons[who].request(image)[1], daemons[who].request(text)[1])
    res = {f"{who} {kind}": [] for who in order for kind in ("image", "text")}
    for r in range(args.rounds):
        for kind, req in (("image", image), ("text", text)):
            for who in (order if r % 2 == 0 else order[::-1]):
                res[f"{who} {kind}"].append(daemons[who].request(req)[0])
    for d in daemons.values():
        d.close()

    med = {k: statistics.median(v) * 1000 for k, v in res.items()}
    fmed = {k: statistics.median(v) * 1000 for k, v in first.items()}
    pmed = {k: statistics.median(v) for k, v in peak.items()}
    print(f"embedding at SigLIP-B/16 shapes, new ({binaries['new']}) against old ({binaries['old']}), "
          f"{os.cpu_count()} processors:")
    print(f"steady request latency, median of {args.rounds} alternating rounds:")
    for k, v in med.items():
        print(f"  {k:12s} {v:8.1f} ms")
    print(f"  image new / old  {med['new image'] / med['old image']:.2f}x  (goal <= 0.55)")
    print(f"  text  new / old  {med['new text'] / med['old text']:.2f}x  (goal <= 0.7)")
    print(f"first request after start (tower loading included), median of {args.start_rounds} alternating starts:")
    for k, v in fmed.items():
        print(f"  {k:12s} {v:8.1f} ms")
    print(f"  image new / old  {fmed['new image'] / fmed['old image']:.2f}x  (goal <= 1.0)")
    print(f"  text  new / old  {fmed['new text'] / fmed['old text']:.2f}x  (goal <= 1.0)")
    print("peak memory (VmHWM) of a session that loaded both towers:")
    for k, v in pmed.items():
        print(f"  {k:12s} {v:8.1f} MB")
    print(f"  new / old        {pmed['new'] / pmed['old']:.2f}x  (goal <= 1.0)")
    ci = cosine(replies["new"][0]["embedding"], replies["old"][0]["embedding"])
    ct = cosine(replies["new"][1]["embedding"], replies["old"][1]["embedding"])
    same_ids = replies["new"][1]["tokenIds"] == replies["old"][1]["tokenIds"]
    print(f"agreement: image cosine {ci:.8f}, text cosine {ct:.8f} (goal >= 0.9999), same token ids: {same_ids}")
    print(f"machine: load average {os.getloadavg()[0]:.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--work", default="/tmp/vecseek-bench")
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--start-rounds", type=int, default=3, help="daemon starts per binary (embed --old)")
    ap.add_argument("--old", help="another vecseek binary to measure embed against, instead of PyTorch")
    ap.add_argument("which", nargs="*", default=["search", "embed"])
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if "search" in args.which:
        bench_search(args)
    if "embed" in args.which:
        if args.old:
            bench_embed_old(args)
        else:
            bench_embed(args)


if __name__ == "__main__":
    main()
