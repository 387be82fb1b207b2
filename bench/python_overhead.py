#!/usr/bin/env python3
"""The Python module's call beside the library's: the same plan (det-n of generated weights) and
image at one thread, each measurement in its own process, the two in turn for --rounds rounds.

    <venv>/bin/python bench/python_overhead.py --korvane-bench build/bench/korvane_bench

Run it with the Python of a venv that has the package (pip install .); the C++ figure is
korvane_bench's `call` (the front-end's detect on the decoded image), the Python one
korvane.Detector(plan)(image) on the same decoded image, which adds the results' mapping to source
pixels, their numpy arrays and class names.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEN_WEIGHTS = os.path.join(HERE, "..", "tests", "reference", "gen_weights.py")
DEFAULT_IMAGE = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png"


def python_call(plan, image, runs):
    """Median ms of the module's call, printed as korvane_bench prints its own."""
    import numpy as np
    from PIL import Image

    import korvane

    detector = korvane.Detector(plan, threads=1)
    bgr = np.ascontiguousarray(np.asarray(Image.open(image).convert("RGB"))[:, :, ::-1])
    times = []
    for i in range(max(3, runs // 10) + runs):
        start = time.perf_counter()
        detector(bgr)
        if i >= max(3, runs // 10):
            times.append(1000 * (time.perf_counter() - start))
    print(json.dumps({"what": "python call", "ms": statistics.median(times)}))


def measure(command):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["ms"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvane-bench", help="korvane_bench of a build of the same sources")
    parser.add_argument("--image", default=DEFAULT_IMAGE)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--data", default="build-bench/python-overhead", help="folder of the weights and plan")
    parser.add_argument("--python-call", metavar="PLAN", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.python_call:
        return python_call(args.python_call, args.image, args.runs)
    if not args.korvane_bench:
        parser.error("--korvane-bench is needed")

    os.makedirs(args.data, exist_ok=True)
    wts, plan = os.path.join(args.data, "det-n.wts"), os.path.join(args.data, "det-n.plan")
    if not os.path.exists(wts):
        subprocess.run(["/usr/bin/python3", GEN_WEIGHTS, "--task", "det", "--size", "n", "--out", wts,
                        "--images", args.image], check=True, stdout=subprocess.DEVNULL)
    import korvane
    korvane.build("detect", wts, plan, "n")

    cpp_command = [args.korvane_bench, "call", "--task", "det", "--plan", plan, "--image", args.image,
                   "--runs", str(args.runs)]
    py_command = [sys.executable, os.path.abspath(__file__), "--python-call", plan, "--image", args.image,
                  "--runs", str(args.runs)]
    cpp, py = [], []
    print(f"det-n, {args.image}, 1 thread, median of {args.runs} runs per round")
    print("round   C++ call ms   Python call ms   overhead")
    for r in range(args.rounds):
        cpp.append(measure(cpp_command))
        py.append(measure(py_command))
        print(f"{r + 1:5d}   {cpp[-1]:11.2f}   {py[-1]:14.2f}   {100 * (py[-1] / cpp[-1] - 1):+7.1f} %")
    c, p = statistics.median(cpp), statistics.median(py)
    print(f"median  {c:11.2f}   {p:14.2f}   {100 * (p / c - 1):+7.1f} %")


if __name__ == "__main__":
    main()
