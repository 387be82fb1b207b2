#!/usr/bin/python3
"""Random, well-conditioned YOLOv8 weights as .wts, and reference outputs.

  gen_weights.py --task det|det-p6|det-p2|cls|seg|pose|pose-p6 --size n|s|m|l|x
                 [--classes N] [--seed S] --out FILE.wts
                 [--images a.png ...] [--inputs a.bin ...] [--ref-out DIR]

The batch-norm statistics and the class biases are fitted on the inputs:
images (letterboxed, or cropped for cls, as the library prepares them),
prepared float32 CHW tensors, or, when neither is given, one synthetic
640 x 480 image. See README.md for the files written to --ref-out.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from calibrate import generate  # noqa: E402
from decode import LAYOUT, RECORD_FLOATS, THRESHOLD, decode  # noqa: E402
from preprocess import center_crop_resize, letterbox, load_bgr, resize_linear  # noqa: E402
from tensorio import MAGIC, read_tensor, write_tensor, write_wts  # noqa: E402
from yolov8 import SIZES, TASKS, build, default_classes, input_size, strides_of  # noqa: E402


def prepare(task, bgr):
    size = input_size(task)
    return center_crop_resize(bgr, size) if task == "cls" else letterbox(bgr, size, size)


def synthetic_image(seed):
    """Smooth colour patches with a little noise, 640 wide and 480 high."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, size=(6, 8, 3), dtype=np.uint8)
    img = resize_linear(coarse, 640, 480).astype(np.int16) + rng.integers(-8, 9, size=(480, 640, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def load_input(task, path):
    size = input_size(task)
    shape = (3, size, size)
    with open(path, "rb") as f:
        tagged = f.read(4) == MAGIC
    arr = read_tensor(path) if tagged else np.fromfile(path, dtype="<f4")
    if arr.size != np.prod(shape):
        raise SystemExit(f"{path}: {arr.size} floats, expected a float32 {shape} tensor for task {task}")
    return np.ascontiguousarray(arr.reshape(shape), dtype=np.float32)


def collect_inputs(args):
    inputs, sources = [], []
    for p in args.images or []:
        inputs.append(prepare(args.task, load_bgr(p)))
        sources.append(p)
    for p in args.inputs or []:
        inputs.append(load_input(args.task, p))
        sources.append(p)
    if not inputs:
        inputs.append(prepare(args.task, synthetic_image(args.seed)))
        sources.append("synthetic")
    return inputs, sources


def weight_blobs(model):
    # Batch counters are bookkeeping of training, not weights.
    return [(k, v.detach().cpu().numpy()) for k, v in model.state_dict().items()
            if not k.endswith("num_batches_tracked")]


def head_kind(task):
    return "seg" if task == "seg" else "pose" if task.startswith("pose") else "det"


def softmax(scores):
    e = np.exp(scores.astype(np.float64) - scores.max())
    return (e / e.sum()).astype(np.float32)


def write_reference(model, task, nc, inputs, sources, outdir, margin, double):
    os.makedirs(outdir, exist_ok=True)
    dtype = torch.float64 if double else torch.float32
    ref = model.to(dtype).eval()
    images = []
    for i, x in enumerate(inputs):
        with torch.no_grad():
            out = ref(torch.from_numpy(x).to(dtype)[None])
        entry = {"source": sources[i], "input": f"input_{i}.bin"}
        write_tensor(os.path.join(outdir, entry["input"]), x)
        if task == "cls":
            scores = out[0].float().numpy()
            entry["scores"], entry["probs"] = f"scores_{i}.bin", f"probs_{i}.bin"
            write_tensor(os.path.join(outdir, entry["scores"]), scores)
            write_tensor(os.path.join(outdir, entry["probs"]), softmax(scores))
            entry["top5"] = [int(c) for c in np.argsort(-scores, kind="stable")[:5]]
            images.append(entry)
            continue
        heads, proto = out if task == "seg" else (out, None)
        heads = [h[0].float().numpy() for h in heads]
        entry["heads"] = []
        for s, h in enumerate(heads):
            entry["heads"].append(f"head_{i}_{s}.bin")
            write_tensor(os.path.join(outdir, entry["heads"][-1]), h)
        rec = decode(heads, strides_of(task), nc, head_kind(task), THRESHOLD - margin)
        entry["candidates"] = f"candidates_{i}.bin"
        write_tensor(os.path.join(outdir, entry["candidates"]), rec.reshape(-1, RECORD_FLOATS))
        conf = rec[:, LAYOUT["conf"][0]].astype(np.float64)
        entry["records"] = int(rec.shape[0])
        entry["passing"] = int((conf >= THRESHOLD).sum())
        entry["over_half"] = int((conf > 0.5).sum())
        if proto is not None:
            entry["proto"] = f"proto_{i}.bin"
            write_tensor(os.path.join(outdir, entry["proto"]), proto[0].float().numpy())
        images.append(entry)
    return images


def write_manifest(outdir, images, **fields):
    """manifest.json beside the reference outputs, and a line per image."""
    manifest = {**fields, "threshold": THRESHOLD, "record_floats": RECORD_FLOATS, "record_layout": LAYOUT,
                "images": images}
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    for e in images:
        if "records" in e:
            print(f"{e['source']}: {e['passing']} cells pass 0.1, {e['over_half']} pass 0.5")
        else:
            print(f"{e['source']}: top classes {e['top5']}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", required=True, choices=TASKS)
    ap.add_argument("--size", required=True, choices=list(SIZES))
    ap.add_argument("--classes", type=int, help="class count (default 80; cls 1000; pose 1)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", required=True, help=".wts file to write")
    ap.add_argument("--images", nargs="+", help="source images, prepared as the library does")
    ap.add_argument("--inputs", nargs="+", help="prepared float32 CHW tensors (raw or KVRT)")
    ap.add_argument("--ref-out", help="folder for the reference outputs")
    ap.add_argument("--margin", type=float, default=0.002,
                    help="also record cells this far below the 0.1 threshold")
    ap.add_argument("--double", action="store_true",
                    help="compute the reference outputs in double precision (much slower)")
    ap.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    args = ap.parse_args(argv)

    torch.set_num_threads(args.threads)
    nc = default_classes(args.task) if args.classes is None else args.classes
    if nc < 1:
        ap.error("--classes must be at least 1")
    inputs, sources = collect_inputs(args)
    model = build(args.task, args.size, nc)
    generate(model, torch.from_numpy(np.stack(inputs)), args.seed)
    write_wts(args.out, weight_blobs(model))
    print(f"wrote {args.out}: {args.task} size {args.size}, {nc} classes")
    if args.ref_out:
        images = write_reference(model, args.task, nc, inputs, sources, args.ref_out, args.margin, args.double)
        write_manifest(args.ref_out, images, task=args.task, size=args.size, classes=nc, seed=args.seed,
                       weights=os.path.abspath(args.out), input_shape=list(inputs[0].shape),
                       strides=[] if args.task == "cls" else strides_of(args.task), margin=args.margin,
                       double=args.double)


if __name__ == "__main__":
    main()
