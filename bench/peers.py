"""Times one peer on an ONNX model in this process and prints one JSON line.

  peers.py onnxruntime|openvino --onnx F --input RAW --side N --threads T --runs N
"""

import argparse
import json
import resource
import time

import numpy as np


def median_ms(runs, call):
    for _ in range(max(3, runs // 10)):
        call()
    ms = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        ms.append((time.perf_counter() - start) * 1000.0)
    return float(np.median(ms))


def onnxruntime_runner(path, threads):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    return lambda x: session.run(None, {name: x})


def openvino_runner(path, threads):
    import openvino as ov

    core = ov.Core()
    compiled = core.compile_model(path, "CPU", {"INFERENCE_NUM_THREADS": threads, "PERFORMANCE_HINT": "LATENCY",
                                                "INFERENCE_PRECISION_HINT": "f32"})
    request = compiled.create_infer_request()
    return lambda x: request.infer({0: x})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peer", choices=["onnxruntime", "openvino"])
    p.add_argument("--onnx", required=True)
    p.add_argument("--input", required=True)
    p.add_argument("--side", type=int, required=True)
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("--runs", type=int, required=True)
    args = p.parse_args()
    x = np.fromfile(args.input, dtype=np.float32).reshape(1, 3, args.side, args.side)
    run = (onnxruntime_runner if args.peer == "onnxruntime" else openvino_runner)(args.onnx, args.threads)
    ms = median_ms(args.runs, lambda: run(x))
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"what": args.peer, "ms": round(ms, 4), "rss_mb": round(rss, 1)}))


if __name__ == "__main__":
    main()
