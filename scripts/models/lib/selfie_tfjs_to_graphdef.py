"""Turns a TF.js graph model (model.json + weight shards) into a frozen
TensorFlow GraphDef (.pb) that OpenCV's dnn TensorFlow importer reads.

The topology's nodes are already NodeDef messages in protobuf JSON form; the
weights live in the shards, in manifest order, float16-quantised ones widened
back to float32 here. Each weight becomes the `value` tensor of its Const node.

usage: selfie_tfjs_to_graphdef.py <model.json> <out.pb>
(the generated protobuf module selfie_graphdef_pb2 must be importable)
"""
import json
import os
import sys

import numpy as np
from google.protobuf import json_format

import selfie_graphdef_pb2 as tf

DTYPES = {"float32": (np.float32, tf.DT_FLOAT), "int32": (np.int32, tf.DT_INT32)}
QUANT = {"float16": np.float16, "uint8": np.uint8, "uint16": np.uint16}

# Attributes only TensorFlow's optimiser reads; OpenCV does not know them.
DROP_ATTRS = ("_grappler_", "explicit_paddings", "use_cudnn_on_gpu")


def load_weights(model, folder):
    weights = {}
    for group in model["weightsManifest"]:
        data = b"".join(open(os.path.join(folder, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            dtype, _ = DTYPES[w["dtype"]]
            q = w.get("quantization")
            if q:
                qtype = QUANT[q["dtype"]]
                n = count * np.dtype(qtype).itemsize
                raw = np.frombuffer(data, qtype, count, offset)
                if q["dtype"] == "float16":
                    arr = raw.astype(dtype)
                else:
                    arr = (raw.astype(np.float32) * q["scale"] + q["min"]).astype(dtype)
            else:
                n = count * np.dtype(dtype).itemsize
                arr = np.frombuffer(data, dtype, count, offset).copy()
            offset += n
            weights[w["name"]] = (arr.reshape(w["shape"]), DTYPES[w["dtype"]][1])
        if offset != len(data):
            raise SystemExit(f"weight shards hold {len(data)} bytes, manifest accounts for {offset}")
    return weights


def main():
    src, dst = sys.argv[1], sys.argv[2]
    model = json.load(open(src))
    weights = load_weights(model, os.path.dirname(os.path.abspath(src)))
    graph = tf.GraphDef()
    graph.versions.producer = 1
    for node_json in model["modelTopology"]["node"]:
        node_json = dict(node_json)
        node_json["attr"] = {k: v for k, v in node_json.get("attr", {}).items()
                             if not k.startswith(DROP_ATTRS)}
        node = json_format.ParseDict(node_json, tf.NodeDef())
        if node.op == "Const":
            if node.name not in weights:
                raise SystemExit(f"no weights for constant {node.name}")
            arr, dtype = weights.pop(node.name)
            t = node.attr["value"].tensor
            t.dtype = dtype
            del t.tensor_shape.dim[:]
            for s in arr.shape:
                t.tensor_shape.dim.add().size = s
            t.tensor_content = arr.astype(arr.dtype.newbyteorder("<")).tobytes()
        graph.node.append(node)
    if weights:
        raise SystemExit(f"weights without a constant: {sorted(weights)[:5]}")
    with open(dst, "wb") as f:
        f.write(graph.SerializeToString())


if __name__ == "__main__":
    main()
