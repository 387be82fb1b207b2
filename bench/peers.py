"""Times one peer on an ONNX model in this process and prints one JSON line.

  peers.py onnxruntime|openvino --model F --input RAW --side N --threads T --runs N [--precision f32|default]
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


def onnxruntime_runner(path, x, threads, _precision):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    used = session.get_session_options()
    settings = {"version": ort.__version__, "graph_optimization_level": used.graph_optimization_level.name,
                "execution_mode": used.execution_mode.name, "threads": used.intra_op_num_threads}
    return lambda: session.run(None, {name: x}), settings


def openvino_runner(path, x, threads, precision):
    import openvino as ov

    config = {"INFERENCE_NUM_THREADS": threads, "PERFORMANCE_HINT": "LATENCY"}
    if precision != "default":
        config["INFERENCE_PRECISION_HINT"] = precision
    compiled = ov.Core().compile_model(path, "CPU", config)
    request = compiled.create_infer_request()
    settings = {"version": ov.__version__.split("-")[0], "hint": str(compiled.get_property("PERFORMANCE_HINT")),
                "precision": compiled.get_property("INFERENCE_PRECISION_HINT").get_type_name(),
                "threads": compiled.get_property("INFERENCE_NUM_THREADS")}
    # The input tensor over the array's memory and the outputs as views of the request's: no copies.
    request.set_input_tensor(ov.Tensor(x, shared_memory=True))
    return lambda: request.infer(share_outputs=True), settings


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peer", choices=["onnxruntime", "openvino"])
    p.add_argument("--model", required=True, help="ONNX, or OpenVINO's XML")
    p.add_argument("--input", required=True)
    p.add_argument("--side", type=int, required=True)
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--precision", choices=["f32", "default"], default="f32",
                   help="OpenVINO's inference precision; default: the device's own (bf16 where it has BF16)")
    args = p.parse_args()
    x = np.fromfile(args.input, dtype=np.float32).reshape(1, 3, args.side, args.side)
    runner = onnxruntime_runner if args.peer == "onnxruntime" else openvino_runner
    run, settings = runner(args.model, x, args.threads, args.precision)
    ms = median_ms(args.runs, run)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"what": args.peer, "ms": round(ms, 4), "rss_mb": round(rss, 1), "settings": settings}))


if __name__ == "__main__":
    main()
