#!/usr/bin/python3
"""Reference SigLIP forward passes in PyTorch for the tiny test model.

Run once after changing the tiny model generator:
    build/tests/vecseek_fixture_writer /tmp/tiny
    /usr/bin/python3 tests/vecseek/golden/make_golden.py /tmp/tiny > tests/vecseek/golden/golden.json
Needs Debian's python3-torch; the tests only read the JSON it prints.
"""
import json
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

TEXT_IDS = [
    [5, 17, 42, 99, 1] + [1] * 59,
    [(i * 37 + 11) % 400 for i in range(63)] + [1],
]


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    meta = header.pop("__metadata__", {})
    base = 8 + n
    dtypes = {"F32": np.float32, "F16": np.float16}
    tensors = {}
    for name, e in header.items():
        b, end = e["data_offsets"]
        raw = data[base + b:base + end]
        if e["dtype"] == "BF16":
            arr = (np.frombuffer(raw, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)
        else:
            arr = np.frombuffer(raw, dtype=dtypes[e["dtype"]]).astype(np.float32)
        tensors[name] = torch.from_numpy(arr.reshape(e["shape"]).copy())
    return tensors, meta


def encoder(x, w, prefix, layers, heads, eps):
    n, d = x.shape[1], x.shape[2]
    hd = d // heads
    for i in range(layers):
        p = f"{prefix}encoder.layers.{i}."
        r = x
        h = F.layer_norm(x, (d,), w[p + "layer_norm1.weight"], w[p + "layer_norm1.bias"], eps)
        q = F.linear(h, w[p + "self_attn.q_proj.weight"], w[p + "self_attn.q_proj.bias"])
        k = F.linear(h, w[p + "self_attn.k_proj.weight"], w[p + "self_attn.k_proj.bias"])
        v = F.linear(h, w[p + "self_attn.v_proj.weight"], w[p + "self_attn.v_proj.bias"])
        q, k, v = (t.view(1, n, heads, hd).transpose(1, 2) for t in (q, k, v))
        a = torch.softmax((q @ k.transpose(2, 3)) * hd ** -0.5, dim=-1, dtype=torch.float32)
        o = (a @ v).transpose(1, 2).reshape(1, n, d)
        x = r + F.linear(o, w[p + "self_attn.out_proj.weight"], w[p + "self_attn.out_proj.bias"])
        r = x
        h = F.layer_norm(x, (d,), w[p + "layer_norm2.weight"], w[p + "layer_norm2.bias"], eps)
        h = F.gelu(F.linear(h, w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"]), approximate="tanh")
        x = r + F.linear(h, w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"])
    return x


def vision(w, meta, rgb_bytes):
    d = int(meta["hidden_size"])
    heads = int(meta["num_attention_heads"])
    eps = float(meta["layer_norm_eps"])
    p = int(meta["patch_size"])
    rgb = np.frombuffer(rgb_bytes, dtype=np.uint8).reshape(224, 224, 3).astype(np.float32) / 255.0
    img = torch.from_numpy(((rgb - 0.5) / 0.5).transpose(2, 0, 1).copy())[None]
    e = F.conv2d(img, w["vision_model.embeddings.patch_embedding.weight"],
                 w["vision_model.embeddings.patch_embedding.bias"], stride=p)
    x = e.flatten(2).transpose(1, 2) + w["vision_model.embeddings.position_embedding.weight"][None]
    x = encoder(x, w, "vision_model.", int(meta["num_hidden_layers"]), heads, eps)
    x = F.layer_norm(x, (d,), w["vision_model.post_layernorm.weight"], w["vision_model.post_layernorm.bias"], eps)
    h = "vision_model.head."
    mha = torch.nn.MultiheadAttention(d, heads, batch_first=True)
    mha.in_proj_weight.data = w[h + "attention.in_proj_weight"]
    mha.in_proj_bias.data = w[h + "attention.in_proj_bias"]
    mha.out_proj.weight.data = w[h + "attention.out_proj.weight"]
    mha.out_proj.bias.data = w[h + "attention.out_proj.bias"]
    pooled = mha(w[h + "probe"], x, x, need_weights=False)[0]
    r = pooled
    t = F.layer_norm(pooled, (d,), w[h + "layernorm.weight"], w[h + "layernorm.bias"], eps)
    t = F.gelu(F.linear(t, w[h + "mlp.fc1.weight"], w[h + "mlp.fc1.bias"]), approximate="tanh")
    return (r + F.linear(t, w[h + "mlp.fc2.weight"], w[h + "mlp.fc2.bias"]))[0, 0]


def text(w, meta, ids):
    d = int(meta["hidden_size"])
    eps = float(meta["layer_norm_eps"])
    t = torch.tensor(ids)
    x = (w["text_model.embeddings.token_embedding.weight"][t] +
         w["text_model.embeddings.position_embedding.weight"][:64])[None]
    x = encoder(x, w, "text_model.", int(meta["num_hidden_layers"]), int(meta["num_attention_heads"]), eps)
    x = F.layer_norm(x, (d,), w["text_model.final_layer_norm.weight"], w["text_model.final_layer_norm.bias"], eps)
    return F.linear(x[0, -1], w["text_model.head.weight"], w["text_model.head.bias"])


def main():
    folder = sys.argv[1]
    with torch.no_grad():
        vw, vm = read_safetensors(folder + "/compiled/image.safetensors")
        tw, tm = read_safetensors(folder + "/compiled/text.safetensors")
        with open(folder + "/picture.rgb", "rb") as f:
            picture = f.read()
        out = {
            "image": [float(v) for v in vision(vw, vm, picture)],
            "text": [{"ids": ids, "output": [float(v) for v in text(tw, tm, ids)]} for ids in TEXT_IDS],
        }
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
