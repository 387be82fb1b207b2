#!/usr/bin/python3
"""Reference outputs of given weights, trained ones for example.

  wts_reference.py --task det|det-p6|det-p2|cls|seg|pose|pose-p6 --size n|s|m|l|x
                   --weights FILE.wts --images a.png ... --ref-out DIR

The weights are loaded by name into the reference model of that task and size, whose class count
is read from the weights (the class branch's last bias; the classifier's linear bias). The images
are prepared as the library prepares them, and DIR gets the files that gen_weights.py writes.
"""

import argparse
import os
import re
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gen_weights import prepare, write_manifest, write_reference  # noqa: E402
from preprocess import load_bgr  # noqa: E402
from tensorio import read_wts  # noqa: E402
from yolov8 import SIZES, TASKS, build, strides_of  # noqa: E402

# The bias of the classes' last layer, by task, as a pattern and as named in messages.
CLASS_BIAS = {"cls": (r"model\.9\.linear\.bias", "model.9.linear.bias"),
              "head": (r"model\.\d+\.cv3\.0\.2\.bias", "model.<head>.cv3.0.2.bias")}


def class_count(task, weights, path):
    pattern, shown = CLASS_BIAS["cls" if task == "cls" else "head"]
    names = [n for n in weights if re.fullmatch(pattern, n)]
    if len(names) != 1:
        sys.exit(f"wts_reference.py: {path} is no {task} network: {len(names)} weights named {shown}, expected 1")
    return weights[names[0]].size


def load(model, weights, path):
    """Every weight of the model from the file, by name and count; nothing left over."""
    state = {k: v for k, v in model.state_dict().items() if not k.endswith("num_batches_tracked")}
    for name, tensor in state.items():
        if name not in weights:
            sys.exit(f"wts_reference.py: {path} has no weight {name} ({tensor.numel()} values expected)")
        if weights[name].size != tensor.numel():
            sys.exit(f"wts_reference.py: {path}: weight {name} has {weights[name].size} values, "
                     f"expected {tensor.numel()} {tuple(tensor.shape)}")
    extra = sorted(set(weights) - set(state))
    if extra:
        sys.exit(f"wts_reference.py: {path} has {len(extra)} weights the network does not have, first {extra[0]}")
    model.load_state_dict({k: torch.from_numpy(weights[k].reshape(v.shape)) for k, v in state.items()}, strict=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", required=True, choices=TASKS)
    ap.add_argument("--size", required=True, choices=list(SIZES))
    ap.add_argument("--weights", required=True, help=".wts file to load")
    ap.add_argument("--images", nargs="+", required=True, help="source images, prepared as the library does")
    ap.add_argument("--ref-out", required=True, help="folder for the reference outputs")
    ap.add_argument("--margin", type=float, default=0.002,
                    help="also record cells this far below the 0.1 threshold")
    ap.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    try:
        weights = read_wts(args.weights)
    except (OSError, ValueError, IndexError) as e:
        sys.exit(f"wts_reference.py: cannot read {args.weights}: {e}")
    nc = class_count(args.task, weights, args.weights)
    model = build(args.task, args.size, nc)
    load(model, weights, args.weights)
    print(f"loaded {args.weights}: {args.task} size {args.size}, {nc} classes")
    inputs = [prepare(args.task, load_bgr(p)) for p in args.images]
    images = write_reference(model, args.task, nc, inputs, args.images, args.ref_out, args.margin, False)
    write_manifest(args.ref_out, images, task=args.task, size=args.size, classes=nc,
                   weights=os.path.abspath(args.weights), input_shape=list(inputs[0].shape),
                   strides=[] if args.task == "cls" else strides_of(args.task), margin=args.margin, double=False)


if __name__ == "__main__":
    main()
