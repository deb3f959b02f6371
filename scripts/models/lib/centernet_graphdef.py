"""Turns the TF.js CenterNet (MobileNetV3, COCO) graph of @vladmandic/human
into a frozen TensorFlow GraphDef for OpenCV's dnn, cut to its two heads:
the class heat map (tower_0/Sigmoid) and the box sizes (tower_0/mul). The
detection decoding that follows them in the TF.js graph (TopKV2, gathers)
is done by scenecue itself.

TF.js fuses convolutions with their bias and activation (_FusedConv2D,
FusedDepthwiseConv2dNative); OpenCV reads only the plain ops, so each fused
node is split back into Conv2D / DepthwiseConv2dNative + BiasAdd (+ Relu /
Relu6), the last op keeping the fused node's name.

Reuses the weight loading of selfie_tfjs_to_graphdef.py (same folder).
usage: centernet_graphdef.py <centernet.json> <out.pb>
"""
import json
import os
import sys

from google.protobuf import json_format

import selfie_graphdef_pb2 as tf
from selfie_tfjs_to_graphdef import DROP_ATTRS, load_weights

OUTPUTS = ("tower_0/Sigmoid", "tower_0/mul")
FUSED = {"_FusedConv2D": "Conv2D", "FusedDepthwiseConv2dNative": "DepthwiseConv2dNative"}
# Input height and width of each upsampling step for a 512x512 picture.
INPUT_SIZES = {
    "tower_0/CenternetHead/c5_upsample/up_sampling2d/ResizeBilinear": (16, 16),
    "tower_0/CenternetHead/c4_upsample/up_sampling2d_1/ResizeBilinear": (32, 32),
    "tower_0/CenternetHead/c3_upsample/up_sampling2d_2/ResizeBilinear": (64, 64),
}
KEEP_CONV_ATTRS = ("strides", "padding", "data_format", "dilations", "T")


def split_fused(node):
    ops = [s.decode() for s in node.attr["fused_ops"].list.s]
    if not ops or ops[0] != "BiasAdd" or any(o not in ("BiasAdd", "Relu", "Relu6") for o in ops):
        raise SystemExit(f"{node.name}: fused ops {ops} not handled")
    if len(node.input) != 3:
        raise SystemExit(f"{node.name}: expected input, filter, bias")
    names = [node.name + "/conv", node.name + "/bias"][: len(ops)] + [node.name]
    names = names[-(len(ops) + 1):]
    conv = tf.NodeDef(name=names[0], op=FUSED[node.op], input=node.input[:2])
    for k in KEEP_CONV_ATTRS:
        if k in node.attr:
            conv.attr[k].CopyFrom(node.attr[k])
    out = [conv]
    prev = conv.name
    for op, name in zip(ops, names[1:]):
        n = tf.NodeDef(name=name, op=op)
        n.input.append(prev)
        if op == "BiasAdd":
            n.input.append(node.input[2])
            if "data_format" in node.attr:
                n.attr["data_format"].CopyFrom(node.attr["data_format"])
        n.attr["T"].CopyFrom(node.attr["T"])
        out.append(n)
        prev = name
    return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    model = json.load(open(src))
    weights = load_weights(model, os.path.dirname(os.path.abspath(src)))
    nodes = {}
    order = []
    for node_json in model["modelTopology"]["node"]:
        node_json = dict(node_json)
        node_json["attr"] = {k: v for k, v in node_json.get("attr", {}).items() if not k.startswith(DROP_ATTRS)}
        node = json_format.ParseDict(node_json, tf.NodeDef())
        node.ClearField("device")
        if node.op == "Const":
            arr, dtype = weights.pop(node.name)
            t = node.attr["value"].tensor
            t.dtype = dtype
            del t.tensor_shape.dim[:]
            for s in arr.shape:
                t.tensor_shape.dim.add().size = s
            # OpenCV reads axis and size constants from int_val only.
            if dtype == tf.DT_INT32:
                t.int_val.extend(int(v) for v in arr.reshape(-1))
            else:
                t.tensor_content = arr.astype(arr.dtype.newbyteorder("<")).tobytes()
        parts = split_fused(node) if node.op in FUSED else [node]
        for p in parts:
            nodes[p.name] = p
            order.append(p.name)

    # Keep only what the two heads need.
    needed = set()
    stack = list(OUTPUTS)
    while stack:
        name = stack.pop()
        if name in needed:
            continue
        if name not in nodes:
            raise SystemExit(f"missing node {name}")
        needed.add(name)
        stack.extend(i.split(":")[0].lstrip("^") for i in nodes[name].input)
    # The upsampling steps carry output sizes fixed for 512x512 input; as
    # factors (OpenCV's three-input ResizeBilinear) the graph takes any size
    # that is a multiple of 32.
    for name in list(needed):
        node = nodes[name]
        if node.op != "ResizeBilinear":
            continue
        size = nodes[node.input[1]]
        hw = list(size.attr["value"].tensor.int_val)
        src = node.input[0]
        factors = []
        for axis, (out_size, in_size) in enumerate(zip(hw, INPUT_SIZES[name])):
            const = tf.NodeDef(name=f"{name}/factor_{axis}", op="Const")
            const.attr["dtype"].type = tf.DT_FLOAT
            const.attr["value"].tensor.dtype = tf.DT_FLOAT
            const.attr["value"].tensor.float_val.append(out_size / in_size)
            nodes[const.name] = const
            order.insert(order.index(name), const.name)
            needed.add(const.name)
            factors.append(const.name)
        del node.input[1:]
        node.input.extend(factors)

    graph = tf.GraphDef()
    graph.versions.producer = 1
    for name in order:
        if name in needed:
            graph.node.append(nodes[name])
    with open(dst, "wb") as f:
        f.write(graph.SerializeToString())
    print(f"{len(graph.node)} nodes kept of {len(order)}")


if __name__ == "__main__":
    main()
