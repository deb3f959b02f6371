"""Writes wink-embeddings-style word vectors (JSON: "words", "dimensions",
"vectors" {word: [d values..., l2 norm, index]}) as the binary embedding
file scenecue maps:

  0  b"VXWEMB1\\0"   8 u32 dim   12 u32 stride   16 u32 count
 20  u32 element type (1: float16)
 24  u64 vectors (count x stride float16, unit length, zero padded)
 32  u64 word offsets (count + 1 u32)   40 u64 word bytes (UTF-8, NFC)
 48  u64 rows sorted by word bytes (count u32)   56 u64 file size

Rows keep the source's vocabulary order (most frequent first). Half
precision halves what a neighbour search reads; cosines move by about 1e-3.

usage: word_vectors_to_vxemb.py <vectors.json> <out.vxemb>
"""
import json
import struct
import sys
import unicodedata

import numpy as np


def main():
    src, dst = sys.argv[1], sys.argv[2]
    data = json.load(open(src, encoding="utf-8"))
    dim = int(data["dimensions"])
    words = data["words"]
    vectors = data["vectors"]
    if len(words) != int(data["size"]):
        raise SystemExit("word list and size differ")
    stride = (dim + 7) // 8 * 8
    count = len(words)
    mat = np.zeros((count, stride), dtype=np.float64)
    for i, w in enumerate(words):
        v = vectors[w]
        if len(v) < dim:
            raise SystemExit(f"vector of {w!r} is short")
        mat[i, :dim] = v[:dim]
    norms = np.linalg.norm(mat, axis=1, keepdims=True)
    mat = np.divide(mat, norms, out=np.zeros_like(mat), where=norms > 0).astype("<f2")

    keys = [unicodedata.normalize("NFC", w).encode("utf-8") for w in words]
    offsets = np.zeros(count + 1, dtype="<u4")
    np.cumsum([len(k) for k in keys], out=offsets[1:])
    blob = b"".join(keys)
    blob += b"\0" * (-len(blob) % 4)
    order = np.array(sorted(range(count), key=lambda i: (keys[i], i)), dtype="<u4")

    header = 64
    vec_off = header
    off_off = vec_off + mat.nbytes
    sorted_off = off_off + offsets.nbytes
    bytes_off = sorted_off + order.nbytes
    total = bytes_off + len(blob)
    with open(dst, "wb") as f:
        f.write(b"VXWEMB1\0" + struct.pack("<IIII", dim, stride, count, 1))
        f.write(struct.pack("<QQQQQ", vec_off, off_off, bytes_off, sorted_off, total))
        f.write(mat.tobytes())
        f.write(offsets.tobytes())
        f.write(order.tobytes())
        f.write(blob)


if __name__ == "__main__":
    main()
