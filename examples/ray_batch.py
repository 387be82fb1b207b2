#!/usr/bin/env python3
"""Runs korvane plans over many images with Ray Data, on this machine or on a Ray cluster.

    python3 examples/ray_batch.py photos/ --plan detect=yolov8s.plan -o results.jsonl
    RAY_ADDRESS=auto python3 examples/ray_batch.py s3://bucket/photos/ --plan detect=yolov8s.plan ...

Inputs are image files or folders of them, anything Ray Data's read_binary_files reads (local
paths must be visible to every node of a cluster). Each worker is an actor that loads every plan
once and decodes the images itself; each output line, in input order, is
{"path": <file>, "results": {<plan>: <the JSON object of `korvane <task> --json`>, ...}}, or
{"path": <file>, "error": <why>} for a file that is not an image.
Without --address Ray joins the cluster of RAY_ADDRESS, else starts one on this machine.
"""

import argparse
import json
import os
import sys

import ray

import korvane


class Infer:
    """One worker: a network per plan, made once."""

    def __init__(self, plans, threads, options):
        self.networks = []
        for task, plan in plans:
            cls = {"detect": korvane.Detector, "pose": korvane.PoseDetector, "segment": korvane.SegDetector,
                   "classify": korvane.Classifier}[task]
            kept = {k: v for k, v in options.items() if v is not None and (task == "classify") == (k == "top_k")}
            self.networks.append((plan, cls(plan, threads=threads, **kept)))

    def __call__(self, batch):
        lines = []
        for data, path in zip(batch["bytes"], batch["path"]):
            try:
                line = {"path": path, "results": {plan: json.loads(net.encoded(data, path).to_json())
                                                  for plan, net in self.networks}}
            except (korvane.KorvaneError, ValueError) as e:
                # One file that is not an image must not end the run.
                line = {"path": path, "error": str(e)}
            lines.append(json.dumps(line, separators=(",", ":")))
        return {"line": lines}


def plan_argument(text):
    task, sep, plan = text.partition("=")
    if not sep or task not in korvane.TASKS:
        raise argparse.ArgumentTypeError(f"'{text}' is not TASK=PLAN with TASK one of {', '.join(korvane.TASKS)}")
    return task, plan


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", help="image files or folders of them")
    parser.add_argument("--plan", type=plan_argument, action="append", required=True,
                        help="TASK=PLAN, TASK one of detect, pose, segment, classify; repeat for more")
    parser.add_argument("-o", "--output", required=True, help="the JSON Lines file to write")
    parser.add_argument("--workers", type=int, default=2, help="actors, each with its own networks (default 2)")
    parser.add_argument("--threads", type=int, default=None,
                        help="CPU threads of each worker (default: the processors this process may use over the workers)")
    parser.add_argument("--gpus-per-worker", type=float, default=0,
                        help="GPUs each worker takes (with a library built with KORVANE_PLATFORM=cuda)")
    parser.add_argument("--batch-size", type=int, default=8, help="images per call of a worker (default 8)")
    parser.add_argument("--address", default=None, help="the Ray cluster to join (default: RAY_ADDRESS, else a new one)")
    parser.add_argument("--conf", type=float)
    parser.add_argument("--iou", type=float)
    parser.add_argument("--max-det", type=int)
    parser.add_argument("--top-k", type=int)
    args = parser.parse_args(argv)
    if args.workers < 1 or args.batch_size < 1:
        parser.error("--workers and --batch-size take whole numbers from 1 up")

    # The processors this process may use, which under taskset or a container are fewer than the machine's.
    threads = args.threads or max(1, len(os.sched_getaffinity(0)) // args.workers)
    local = args.address is None and not os.environ.get("RAY_ADDRESS")
    # A Ray started here takes the processors the workers need, and one that reads the files while
    # they run.
    ray.init(address=args.address, num_cpus=args.workers * threads + 1 if local else None,
             include_dashboard=False, log_to_driver=False)
    # Lines in the order of the inputs.
    ray.data.DataContext.get_current().execution_options.preserve_order = True
    options = {"conf": args.conf, "iou": args.iou, "max_det": args.max_det, "top_k": args.top_k}
    paths = [os.path.abspath(p) if "://" not in p else p for p in args.inputs]
    images = ray.data.read_binary_files(paths, include_paths=True)
    lines = images.map_batches(Infer, fn_constructor_kwargs={"plans": args.plan, "threads": threads, "options": options},
                               concurrency=args.workers, batch_size=args.batch_size, num_cpus=threads,
                               num_gpus=args.gpus_per_worker or None)
    count = 0
    with open(args.output + ".part", "w") as out:
        for row in lines.iter_rows():
            out.write(row["line"] + "\n")
            count += 1
    # A run cut short leaves no file that looks complete.
    os.replace(args.output + ".part", args.output)
    ray.shutdown()
    print(f"ray_batch: {count} images, {len(args.plan)} plans, {args.workers} workers: {args.output}", file=sys.stderr)


if __name__ == "__main__":
    main()
