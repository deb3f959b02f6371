"""Compares two folders written by findings.sh: the records must agree
(mattes' records, labels, face counts and texts alike; label confidences may
move in their fourth decimal), and each matte thresholded at 0.5 must keep an
intersection over union of at least 0.98 with the other folder's.
usage: findings_compare.py <before folder> <after folder>   (status 1 on a difference)
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np


def read_png(path):
    """The first band of a PNG, through the vips command line (raw bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "m.raw")
        subprocess.run(["vips", "extract_band", path, os.path.join(tmp, "b.v"), "0"], check=True)
        subprocess.run(["vips", "rawsave", os.path.join(tmp, "b.v"), raw], check=True)
        w = int(subprocess.run(["vipsheader", "-f", "width", path], check=True, capture_output=True).stdout)
        return np.fromfile(raw, np.uint8).reshape(-1, w)


def records(folder):
    lines = open(os.path.join(folder, "records.txt")).read().split("\n")
    out = {}
    for i in range(0, len(lines) - 2, 3):
        out[lines[i]] = (lines[i + 1], lines[i + 2])
    return out


def same_record(a, b):
    if a == b:
        return True
    try:
        ja, jb = json.loads(a[0][len("  out: "):]), json.loads(b[0][len("  out: "):])
    except ValueError:
        return False
    if "labels" not in ja or "labels" not in jb:
        return False
    la, lb = ja.pop("labels"), jb.pop("labels")
    return ja == jb and [x["identifier"] for x in la] == [x["identifier"] for x in lb] and all(
        abs(x["confidence"] - y["confidence"]) < 5e-4 for x, y in zip(la, lb))


def main():
    before, after = sys.argv[1], sys.argv[2]
    ra, rb = records(before), records(after)
    bad = 0
    for k in sorted(set(ra) | set(rb)):
        if k not in ra or k not in rb or not same_record(ra[k], rb[k]):
            bad += 1
            print(f"DIFFERENT {k}\n  before {ra.get(k)}\n  after  {rb.get(k)}")
    worst = 1.0
    for name in sorted(os.listdir(os.path.join(before, "mattes"))):
        pa, pb = os.path.join(before, "mattes", name), os.path.join(after, "mattes", name)
        if not os.path.exists(pb):
            bad += 1
            print(f"MISSING {name}")
            continue
        a, b = read_png(pa) >= 128, read_png(pb) >= 128
        if a.shape != b.shape:
            bad += 1
            print(f"SIZE {name} {a.shape} {b.shape}")
            continue
        union = np.logical_or(a, b).sum()
        iou = np.logical_and(a, b).sum() / union if union else 1.0
        worst = min(worst, iou)
        flag = "" if iou >= 0.98 else "  BELOW 0.98"
        bad += iou < 0.98
        print(f"{name}: IoU {iou:.4f}{flag}")
    print(f"{len(ra)} records, worst IoU {worst:.4f}, {bad} differences")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
