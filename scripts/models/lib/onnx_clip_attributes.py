"""Rewrites Clip nodes whose bounds come as inputs (ONNX opset 11 and later)
into the attribute form (min/max attributes, one input) that OpenCV 4.6's
ONNX importer reads. Bounds must be constants (Constant nodes or
initializers); anything else is refused.

usage: onnx_clip_attributes.py <in.onnx> <out.onnx>
"""
import sys

import onnx
from onnx import helper, numpy_helper


def main():
    src, dst = sys.argv[1], sys.argv[2]
    model = onnx.load(src)
    graph = model.graph
    consts = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    for n in graph.node:
        if n.op_type == "Constant":
            for a in n.attribute:
                if a.name == "value":
                    consts[n.output[0]] = numpy_helper.to_array(a.t)
    rewritten = 0
    for n in graph.node:
        if n.op_type != "Clip" or len(n.input) < 2:
            continue
        bounds = {}
        for key, idx in (("min", 1), ("max", 2)):
            if idx < len(n.input) and n.input[idx]:
                name = n.input[idx]
                if name not in consts:
                    raise SystemExit(f"Clip {n.name}: bound {name} is not a constant")
                bounds[key] = float(consts[name].reshape(-1)[0])
        del n.input[1:]
        for key, value in bounds.items():
            n.attribute.append(helper.make_attribute(key, value))
        rewritten += 1
    # Constants no longer used by any node are dropped.
    used = {i for n in graph.node for i in n.input} | {o.name for o in graph.output}
    keep = [n for n in graph.node if n.op_type != "Constant" or n.output[0] in used]
    del graph.node[:]
    graph.node.extend(keep)
    onnx.save(model, dst)
    print(f"rewrote {rewritten} Clip nodes")


if __name__ == "__main__":
    main()
