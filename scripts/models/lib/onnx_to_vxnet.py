"""Writes a plain float32 convolutional ONNX graph (ISNet) as a mapped network
file that scenecue builds its OpenCV network from without parsing: OpenCV's
ONNX import copies the 176 MB of weights three times and faults in fresh
memory for each copy, which cost a matte command several tenths of a second.

Layout (little-endian): a text header of one line per layer, then the
weights, float32, each tensor at a 64-byte-aligned offset from the data
start.

    vxnet 1 <layer count> <data offset> <data bytes>
    input <channels> <height> <width>                      (layer 0)
    conv <in> <out ch> <in ch> <kernel> <stride> <pad> <dilation> <w off> <b off>
    relu <in> | sigmoid <in>
    maxpool <in> <kernel> <stride>                         (ceil mode, no padding)
    resize <in> <height> <width>                           (bilinear, half-pixel centres)
    concat <count> <in>...                                 (channels)
    add <a> <b>

`<in>` is the number of an earlier line (0 = the picture); the last layer is
the network's output. Only the operations ISNet uses are accepted.

usage: onnx_to_vxnet.py <in.onnx> <out.vxnet>
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference


def attrs(n):
    return {a.name: helper.get_attribute_value(a) for a in n.attribute}


def main():
    src, dst = sys.argv[1], sys.argv[2]
    model = shape_inference.infer_shapes(onnx.load(src))
    g = model.graph
    inits = {t.name: numpy_helper.to_array(t) for t in g.initializer}
    consts = {}
    for n in g.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = numpy_helper.to_array(attrs(n)["value"])
    producer = {o: n for n in g.node for o in n.output}

    if len(g.input) != 1 or len(g.output) != 1:
        raise SystemExit("expected one input and one output")
    dims = [d.dim_value for d in g.input[0].type.tensor_type.shape.dim]
    if len(dims) != 4 or dims[0] != 1 or min(dims) <= 0:
        raise SystemExit(f"expected a fixed 1xCxHxW input, got {dims}")

    index = {g.input[0].name: 0}
    lines = [f"input {dims[1]} {dims[2]} {dims[3]}"]
    blobs = []
    offset = 0

    def add_blob(arr):
        nonlocal offset
        arr = np.ascontiguousarray(arr, dtype="<f4")
        at = offset
        blobs.append((at, arr.tobytes()))
        offset = (at + arr.nbytes + 63) // 64 * 64
        return at

    def ref(name):
        if name not in index:
            raise SystemExit(f"tensor {name} is used before it is made")
        return index[name]

    for n in g.node:
        a = attrs(n)
        op = n.op_type
        if op in ("Constant", "Shape", "Slice") or (op == "Concat" and a.get("axis") == 0):
            continue  # shape arithmetic of the upsampling targets, constant at a fixed input size
        if op == "Conv":
            w = inits[n.input[1]]
            b = inits[n.input[2]] if len(n.input) > 2 and n.input[2] else np.zeros(w.shape[0], np.float32)
            k = a.get("kernel_shape", list(w.shape[2:]))
            s = a.get("strides", [1, 1])
            p = a.get("pads", [0, 0, 0, 0])
            d = a.get("dilations", [1, 1])
            if a.get("group", 1) != 1 or k[0] != k[1] or len(set(p)) != 1 or s[0] != s[1] or d[0] != d[1]:
                raise SystemExit(f"unsupported convolution {n.name}: {a}")
            line = (f"conv {ref(n.input[0])} {w.shape[0]} {w.shape[1]} {k[0]} {s[0]} {p[0]} {d[0]} "
                    f"{add_blob(w)} {add_blob(b)}")
        elif op in ("Relu", "Sigmoid"):
            line = f"{op.lower()} {ref(n.input[0])}"
        elif op == "MaxPool":
            if a.get("ceil_mode") != 1 or any(a.get("pads", [0])) or a["kernel_shape"][0] != a["kernel_shape"][1]:
                raise SystemExit(f"unsupported pooling {n.name}: {a}")
            line = f"maxpool {ref(n.input[0])} {a['kernel_shape'][0]} {a['strides'][0]}"
        elif op == "Resize":
            mode = a.get("coordinate_transformation_mode", b"half_pixel")
            if a.get("mode") != b"linear" or mode != b"half_pixel" or len(n.input) < 4:
                raise SystemExit(f"unsupported resize {n.name}: {a}")
            cat = producer[n.input[3]]
            hw = consts[cat.input[-1]]
            if cat.op_type != "Concat" or hw.shape != (2,):
                raise SystemExit(f"unexpected resize target of {n.name}")
            line = f"resize {ref(n.input[0])} {int(hw[0])} {int(hw[1])}"
        elif op == "Concat" and a.get("axis") == 1:
            line = "concat " + " ".join([str(len(n.input))] + [str(ref(i)) for i in n.input])
        elif op == "Add":
            line = f"add {ref(n.input[0])} {ref(n.input[1])}"
        else:
            raise SystemExit(f"unsupported operation {op} ({n.name})")
        index[n.output[0]] = len(lines)
        lines.append(line)

    if index.get(g.output[0].name) != len(lines) - 1:
        raise SystemExit("the output is not the last layer")

    body = "\n".join(lines) + "\n"
    # The first line holds its own length, so fix it by trying widths until stable.
    data_at = 0
    while True:
        head = f"vxnet 1 {len(lines)} {data_at} {offset}\n"
        want = (len(head) + len(body) + 63) // 64 * 64
        if want == data_at:
            break
        data_at = want
    with open(dst, "wb") as f:
        f.write((head + body).encode())
        f.write(b"\0" * (data_at - len(head) - len(body)))
        for at, raw in blobs:
            f.seek(data_at + at)
            f.write(raw)
        f.truncate(data_at + offset)


if __name__ == "__main__":
    main()
