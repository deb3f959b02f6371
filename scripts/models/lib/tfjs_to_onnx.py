"""Turns a TF.js graph model (model.json + weight shards) into an ONNX model
that ONNX Runtime runs, cut to the named outputs.

TF.js graphs are NHWC; the ONNX graph is NCHW throughout (input "input" of
shape 1x3xHxW, outputs in NCHW under their TF names), so filters are
transposed here once and no transposes run at inference. Only the operations
the store's TF.js models use are handled; anything else stops the
conversion with its name.

Upsampling steps carry output sizes fixed for the graph's placeholder size;
they become scale factors (output / input, from a propagation of the spatial
sizes), so a graph whose sizes are free (CenterNet) takes any input whose
sides are multiples of its total stride.

usage: tfjs_to_onnx.py <model.json> <out.onnx> [--free-size] <output>...
"""
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


OPSET = 13
NHWC_TO_NCHW = {0: 0, 1: 2, 2: 3, 3: 1, -1: 1, -2: 3, -3: 2, -4: 0}


def load_weights(model, folder):
    quant = {"float16": np.float16, "uint8": np.uint8, "uint16": np.uint16}
    dtypes = {"float32": np.float32, "int32": np.int32}
    weights = {}
    for group in model["weightsManifest"]:
        data = b"".join(open(os.path.join(folder, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            dtype = dtypes[w["dtype"]]
            q = w.get("quantization")
            if q:
                qtype = quant[q["dtype"]]
                raw = np.frombuffer(data, qtype, count, offset)
                offset += count * np.dtype(qtype).itemsize
                if q["dtype"] == "float16":
                    arr = raw.astype(dtype)
                else:
                    arr = (raw.astype(np.float32) * q["scale"] + q["min"]).astype(dtype)
            else:
                arr = np.frombuffer(data, dtype, count, offset).copy()
                offset += count * np.dtype(dtype).itemsize
            weights[w["name"]] = arr.reshape(w["shape"])
        if offset != len(data):
            raise SystemExit(f"weight shards hold {len(data)} bytes, manifest accounts for {offset}")
    return weights


def attr_s(node, key, default=None):
    a = node.get("attr", {}).get(key)
    return base64.b64decode(a["s"]).decode() if a and "s" in a else default


def attr_ints(node, key):
    a = node.get("attr", {}).get(key)
    return [int(v) for v in a["list"].get("i", [])] if a else []


def attr_b(node, key):
    a = node.get("attr", {}).get(key)
    return bool(a and a.get("b"))


def src(name):
    name = name.lstrip("^")
    return name[:-2] if name.endswith(":0") else name


class Converter:
    def __init__(self, model, weights, free_size):
        self.nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
        self.weights = weights
        self.free_size = free_size
        self.out_nodes = []
        self.inits = []
        self.spatial = {}  # TF node name -> (h, w) at the placeholder's size
        self.done = set()
        self.counter = 0

    def const(self, arr, hint):
        self.counter += 1
        name = f"{hint}/const_{self.counter}"
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(arr), name))
        return name

    def weight(self, name):
        name = src(name)
        if self.nodes[name]["op"] != "Const":
            raise SystemExit(f"{name}: expected a constant")
        return self.weights[name]

    def is_const(self, name):
        return self.nodes[src(name)]["op"] == "Const"

    def convert(self, outputs):
        order = []
        seen = set()

        def visit(name):
            if name in seen:
                return
            seen.add(name)
            for i in self.nodes[name].get("input", []):
                visit(src(i))
            order.append(name)

        for o in outputs:
            visit(o)
        for name in order:
            self.emit(self.nodes[name])

    def padding(self, node):
        p = attr_s(node, "padding")
        if p == "SAME":
            return "SAME_UPPER"
        if p == "VALID":
            return "VALID"
        raise SystemExit(f"{node['name']}: padding {p} not handled")

    def conv_out(self, node, hw, k):
        s = attr_ints(node, "strides")[1:3] or [1, 1]
        if attr_s(node, "padding") == "SAME":
            return tuple(-(-hw[i] // s[i]) for i in range(2))
        return tuple(-(-(hw[i] - k[i] + 1) // s[i]) for i in range(2))

    def elementwise_operand(self, name, hint):
        if not self.is_const(name):
            return src(name)
        arr = self.weight(name).astype(np.float32)
        if arr.ndim == 1 and arr.size > 1:
            arr = arr.reshape(-1, 1, 1)
        elif arr.ndim == 4:
            arr = arr.transpose(0, 3, 1, 2)
        elif arr.ndim not in (0, 1):
            raise SystemExit(f"{hint}: constant of shape {arr.shape} not handled")
        return self.const(arr, hint)

    def emit(self, node):
        op, name = node["op"], node["name"]
        ins = node.get("input", [])
        add = self.out_nodes.append
        if op == "Const":
            return
        if op == "Placeholder":
            dims = [int(d["size"]) for d in node["attr"]["shape"]["shape"]["dim"]]
            self.input_shape = dims
            self.spatial[name] = (dims[1], dims[2])
            self.input_name = name
            return
        spatial_in = [self.spatial.get(src(i)) for i in ins if src(i) in self.spatial]
        if op in ("_FusedConv2D", "Conv2D", "FusedDepthwiseConv2dNative", "DepthwiseConv2dNative"):
            f = self.weight(ins[1]).astype(np.float32)
            kh, kw = f.shape[:2]
            dil = attr_ints(node, "dilations")[1:3] or [1, 1]
            strides = attr_ints(node, "strides")[1:3] or [1, 1]
            if attr_s(node, "data_format", "NHWC") != "NHWC":
                raise SystemExit(f"{name}: data format not handled")
            attrs = dict(kernel_shape=[kh, kw], strides=strides, dilations=dil, auto_pad=self.padding(node))
            if "Depthwise" in op:
                c, m = f.shape[2], f.shape[3]
                w = f.reshape(kh, kw, c * m).transpose(2, 0, 1)[:, None, :, :]
                attrs["group"] = c
            else:
                w = f.transpose(3, 2, 0, 1)
            conv_in = [src(ins[0]), self.const(w, name + "/weights")]
            fused = [base64.b64decode(s).decode() for s in node.get("attr", {}).get("fused_ops", {}).get("list", {}).get("s", [])]
            if op.startswith(("_Fused", "Fused")):
                if not fused or fused[0] != "BiasAdd" or len(ins) != 3:
                    raise SystemExit(f"{name}: fused ops {fused} not handled")
                conv_in.append(self.const(self.weight(ins[2]).astype(np.float32).reshape(-1), name + "/bias"))
                acts = fused[1:]
            else:
                acts = []
            if any(a not in ("Relu", "Relu6") for a in acts) or len(acts) > 1:
                raise SystemExit(f"{name}: fused ops {fused} not handled")
            conv_out = name if not acts else name + "/conv"
            add(helper.make_node("Conv", conv_in, [conv_out], name=conv_out, **attrs))
            if acts:
                self.activation(acts[0], conv_out, name)
            self.spatial[name] = self.conv_out(node, spatial_in[0], (kh, kw))
        elif op == "Conv2DBackpropInput":
            sizes = self.weight(ins[0]).astype(np.int64)
            f = self.weight(ins[1]).astype(np.float32)
            kh, kw = f.shape[:2]
            strides = attr_ints(node, "strides")[1:3]
            in_hw = self.spatial[src(ins[2])]
            out_hw = (int(sizes[1]), int(sizes[2]))
            pads_b, pads_e = [], []
            for i, k in enumerate((kh, kw)):
                if attr_s(node, "padding") == "SAME":
                    total = max((in_hw[i] - 1) * strides[i] + k - out_hw[i], 0)
                else:
                    total = 0
                pads_b.append(total // 2)
                pads_e.append(total - total // 2)
            extra = [out_hw[i] - ((in_hw[i] - 1) * strides[i] + (kh, kw)[i] - pads_b[i] - pads_e[i]) for i in range(2)]
            add(helper.make_node("ConvTranspose", [src(ins[2]), self.const(f.transpose(3, 2, 0, 1), name + "/weights")],
                                 [name], name=name, kernel_shape=[kh, kw], strides=strides, pads=pads_b + pads_e,
                                 output_padding=extra))
            self.spatial[name] = out_hw
        elif op in ("Relu", "Relu6", "Sigmoid"):
            self.activation(op, src(ins[0]), name)
            self.spatial[name] = spatial_in[0]
        elif op == "Identity":
            add(helper.make_node("Identity", [src(ins[0])], [name], name=name))
            self.spatial[name] = spatial_in[0]
        elif op in ("Add", "AddV2", "Mul", "Sub"):
            onnx_op = {"Add": "Add", "AddV2": "Add", "Mul": "Mul", "Sub": "Sub"}[op]
            a = [self.elementwise_operand(i, name) for i in ins]
            add(helper.make_node(onnx_op, a, [name], name=name))
            self.spatial[name] = max(spatial_in) if spatial_in else None
        elif op == "AddN":
            add(helper.make_node("Sum", [src(i) for i in ins], [name], name=name))
            self.spatial[name] = spatial_in[0]
        elif op == "Mean":
            axes = sorted(NHWC_TO_NCHW[int(a)] for a in self.weight(ins[1]).reshape(-1))
            add(helper.make_node("ReduceMean", [src(ins[0])], [name], name=name, axes=axes,
                                 keepdims=1 if attr_b(node, "keep_dims") else 0))
            hw = list(spatial_in[0])
            for a in axes:
                if a in (2, 3):
                    hw[a - 2] = 1
            self.spatial[name] = tuple(hw)
        elif op in ("AvgPool", "MaxPool"):
            k = attr_ints(node, "ksize")[1:3]
            add(helper.make_node("AveragePool" if op == "AvgPool" else "MaxPool", [src(ins[0])], [name], name=name,
                                 kernel_shape=k, strides=attr_ints(node, "strides")[1:3],
                                 auto_pad=self.padding(node), **({"count_include_pad": 0} if op == "AvgPool" else {})))
            self.spatial[name] = self.conv_out(node, spatial_in[0], k)
        elif op == "ConcatV2":
            axis = int(self.weight(ins[-1]).reshape(-1)[0])
            add(helper.make_node("Concat", [src(i) for i in ins[:-1]], [name], name=name, axis=NHWC_TO_NCHW[axis]))
            self.spatial[name] = spatial_in[0]
        elif op == "ResizeBilinear":
            size = [int(v) for v in self.weight(ins[1]).reshape(-1)]
            hw = self.spatial[src(ins[0])]
            scales = np.array([1, 1, size[0] / hw[0], size[1] / hw[1]], np.float32)
            if attr_b(node, "align_corners"):
                if self.free_size:
                    raise SystemExit(f"{name}: corner-aligned resizing of a free-size graph not handled")
                mode = "align_corners"
            else:
                mode = "half_pixel" if attr_b(node, "half_pixel_centers") else "asymmetric"
            add(helper.make_node("Resize", [src(ins[0]), "", self.const(scales, name + "/scales")], [name], name=name,
                                 mode="linear", coordinate_transformation_mode=mode))
            self.spatial[name] = tuple(size)
        else:
            raise SystemExit(f"{name}: operation {op} not handled")

    def activation(self, act, x, out):
        add = self.out_nodes.append
        if act == "Relu":
            add(helper.make_node("Relu", [x], [out], name=out))
        elif act == "Sigmoid":
            add(helper.make_node("Sigmoid", [x], [out], name=out))
        elif act == "Relu6":
            lo = self.const(np.array(0, np.float32), out + "/min")
            hi = self.const(np.array(6, np.float32), out + "/max")
            add(helper.make_node("Clip", [x, lo, hi], [out], name=out))
        else:
            raise SystemExit(f"{out}: activation {act} not handled")


def main():
    args = sys.argv[1:]
    free = "--free-size" in args
    args = [a for a in args if a != "--free-size"]
    if len(args) < 3:
        raise SystemExit(__doc__)
    src_json, dst, outputs = args[0], args[1], args[2:]
    model = json.load(open(src_json))
    weights = load_weights(model, os.path.dirname(os.path.abspath(src_json)))
    c = Converter(model, weights, free)
    c.convert(outputs)
    n, h, w, ch = c.input_shape
    # The placeholder becomes "input" (NCHW); its consumers read that name.
    for node in c.out_nodes:
        for i, name in enumerate(node.input):
            if name == c.input_name:
                node.input[i] = "input"
    hdim, wdim = ("height", "width") if free else (h, w)
    graph = helper.make_graph(
        c.out_nodes, "converted",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, ch, hdim, wdim])],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, None, None, None]) for o in outputs],
        initializer=c.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="vxhelpers")
    m.ir_version = 7
    onnx.checker.check_model(m)
    onnx.save(m, dst)
    print(f"{len(c.out_nodes)} nodes for {', '.join(outputs)}")


if __name__ == "__main__":
    main()
