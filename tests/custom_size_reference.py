#!/usr/bin/python3
"""Weights and reference outputs of a detection network at another input size.

  custom_size_reference.py --task det --size n --classes N --width W --height H
                           [--seed S] --out FILE.wts --images a.png ... --ref-out DIR

As tests/reference/gen_weights.py, for a library configured with other input
sizes: the images are letterboxed to W x H, and the outputs written to DIR
are those of gen_weights.py (candidates_<i>.bin and the rest).
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference"))

from calibrate import generate  # noqa: E402
from gen_weights import weight_blobs, write_reference  # noqa: E402
from preprocess import letterbox, load_bgr  # noqa: E402
from tensorio import write_wts  # noqa: E402
from yolov8 import build  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", required=True, choices=["det", "seg", "pose"])
    ap.add_argument("--size", required=True)
    ap.add_argument("--classes", type=int, required=True)
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", required=True)
    ap.add_argument("--images", nargs="+", required=True)
    ap.add_argument("--ref-out", required=True)
    args = ap.parse_args()

    inputs = [letterbox(load_bgr(p), args.width, args.height) for p in args.images]
    model = build(args.task, args.size, args.classes)
    generate(model, torch.from_numpy(np.stack(inputs)), args.seed)
    write_wts(args.out, weight_blobs(model))
    write_reference(model, args.task, args.classes, inputs, args.images, args.ref_out, 0.002, False)


if __name__ == "__main__":
    main()
