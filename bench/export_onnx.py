#!/usr/bin/python3
"""The reference PyTorch model with the weights of a .wts file, exported as ONNX, with the
prepared input tensor and the network's floating-point operation count.

  export_onnx.py --task det|seg|pose|cls --size n|s --wts F.wts --image IMG
                 --onnx OUT.onnx --input OUT.raw --info OUT.json [--classes N]
"""

import argparse
import json
import os
import sys

import numpy as np
import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference"))

from gen_weights import prepare  # noqa: E402
from preprocess import load_bgr  # noqa: E402
from tensorio import read_wts  # noqa: E402
from yolov8 import build, default_classes, input_size  # noqa: E402


def flops(model, x):
    """Multiply-adds of convolutions and linear layers, counted twice."""
    total = [0]

    def conv(m, _, out):
        total[0] += 2 * out.numel() * (m.in_channels // m.groups) * m.kernel_size[0] * m.kernel_size[1]

    def linear(m, _, out):
        total[0] += 2 * out.numel() * m.in_features

    hooks = [m.register_forward_hook(conv) for m in model.modules() if isinstance(m, nn.Conv2d)]
    hooks += [m.register_forward_hook(linear) for m in model.modules() if isinstance(m, nn.Linear)]
    with torch.no_grad():
        model(x)
    for h in hooks:
        h.remove()
    return total[0]


class Flat(nn.Module):
    """The model with its outputs as a flat tuple, as ONNX wants them."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x):
        out = self.model(x)
        flat = []

        def walk(o):
            if isinstance(o, (list, tuple)):
                for e in o:
                    walk(e)
            else:
                flat.append(o)

        walk(out)
        return tuple(flat)


def main():
    p = argparse.ArgumentParser()
    for name in ("task", "size", "wts", "image", "onnx", "input", "info"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--classes", type=int, help="class count (default: the task's usual one)")
    args = p.parse_args()
    model = build(args.task, args.size, args.classes or default_classes(args.task))
    state = {k: torch.from_numpy(v.copy()) for k, v in read_wts(args.wts).items()}
    expected = model.state_dict()
    missing = [k for k in expected if k not in state and not k.endswith("num_batches_tracked")]
    if missing:
        raise SystemExit(f"{args.wts}: no weights for {missing[:3]}")
    model.load_state_dict({k: state[k].reshape(v.shape) if k in state else v for k, v in expected.items()})
    model.eval()
    x = np.ascontiguousarray(prepare(args.task, load_bgr(args.image)), dtype=np.float32)
    x.tofile(args.input)
    t = torch.from_numpy(x)[None]
    with torch.no_grad():
        torch.onnx.export(Flat(model), t, args.onnx, opset_version=13, input_names=["images"])
    with open(args.info, "w") as f:
        json.dump({"flops": flops(model, t), "side": input_size(args.task)}, f)


if __name__ == "__main__":
    main()
