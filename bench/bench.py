"""The side-by-side benchmark: see README.md. Run through bench/run, which builds and sets up."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "tests", "reference")
SYSTEM_PYTHON = "/usr/bin/python3"
DEFAULT_IMAGE = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png"
PEERS = ("onnxruntime", "openvino", "opencv")


def run(cmd, env=None, optional=False):
    """Runs one measurement; returns its JSON line. An optional one that fails gives None."""
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        if optional:
            sys.stderr.write(f"{os.path.basename(cmd[0])} {cmd[1]}: failed, left out: {out.stderr.strip()[-300:]}\n")
            return None
        raise SystemExit(f"{' '.join(cmd)} failed:\n{out.stderr}")
    if out.stderr.strip():
        sys.stderr.write(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def nominal_fp32_peak_gflops():
    """Per core: frequency times FMA lanes (two FMA units of 16 lanes with AVX-512, 8 with AVX2)."""
    info = open("/proc/cpuinfo").read()
    flags = set(re.search(r"^flags\s*:(.*)$", info, re.M).group(1).split())
    nominal = re.search(r"@\s*([0-9.]+)GHz", info)
    ghz = float(nominal.group(1)) if nominal else float(re.search(r"cpu MHz\s*:\s*([0-9.]+)", info).group(1)) / 1000
    lanes = 16 if "avx512f" in flags else 8 if "avx2" in flags and "fma" in flags else 4
    return ghz * 2 * 2 * lanes, re.search(r"model name\s*:\s*(.*)", info).group(1).strip()


def millis(ms):
    """Three significant figures, so that a 1.6 ms engine is not a 1.9 ms peer's equal."""
    return f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}" if ms >= 10 else f"{ms:.2f}"


def prepare_case(args, task, size, data):
    stem = os.path.join(data, f"{task}-{size}")
    files = {k: f"{stem}.{k}" for k in ("wts", "onnx", "raw", "json", "plan")}
    if not os.path.exists(files["wts"]):
        subprocess.run([SYSTEM_PYTHON, os.path.join(REFERENCE, "gen_weights.py"), "--task", task, "--size", size,
                        "--out", files["wts"], "--images", args.image], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "export_onnx.py"), "--task", task, "--size", size,
                    "--wts", files["wts"], "--image", args.image, "--onnx", files["onnx"], "--input", files["raw"],
                    "--info", files["json"]], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    build = run([args.korvane, "build", "--task", task, "--size", size, "--wts", files["wts"], "--plan", files["plan"]])
    # The INT8 plan, calibrated on the benchmark image (the network's batch is one image).
    images = os.path.join(data, "calibration-images")
    os.makedirs(images, exist_ok=True)
    shutil.copy(args.image, images)
    files["int8"], files["calib"] = f"{stem}.int8.plan", f"{stem}.calib"
    if os.path.exists(files["calib"]):
        os.remove(files["calib"])
    subprocess.run([args.tool, "build", task, files["wts"], files["int8"], size, "--int8", images,
                    "--calib-cache", files["calib"]], check=True, stdout=subprocess.DEVNULL)
    return files, json.load(open(files["json"])), build["ms"]


def measure(args, task, files, info, threads, profile):
    """One round: every measurement of a case at one thread count, each in its own process."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    runs = str(args.runs)
    korvane = [args.korvane]
    rows = {
        "korvane engine": run(korvane + ["engine", "--plan", files["plan"], "--input", files["raw"], "--runs", runs]
                              + (["--profile"] if profile else []), env),
        "korvane int8": run(korvane + ["engine", "--plan", files["int8"], "--input", files["raw"], "--runs", runs], env),
        "korvane call": run(korvane + ["call", "--task", task, "--plan", files["plan"], "--image", args.image,
                                       "--runs", runs], env),
    }
    side = str(info["side"])
    for peer in PEERS:
        if peer == "opencv":
            cmd = korvane + ["opencv", "--onnx", files["onnx"], "--input", files["raw"], "--side", side,
                             "--threads", str(threads), "--runs", runs]
        else:
            cmd = [sys.executable, os.path.join(HERE, "peers.py"), peer, "--onnx", files["onnx"], "--input",
                   files["raw"], "--side", side, "--threads", str(threads), "--runs", runs]
        # OpenCV's ONNX importer does not take every graph torch exports.
        rows[peer] = run(cmd, env, optional=peer == "opencv")
    return rows


def measure_rounds(args, task, files, info, threads):
    """The rounds one after the other; per measurement the median of their medians and the largest
    peak RSS. On a shared machine a bad minute then spoils one round of every measurement, not one
    measurement."""
    rounds = [measure(args, task, files, info, threads, args.profile and r == 0) for r in range(args.rounds)]
    rows = {}
    for key in rounds[0]:
        seen = [r[key] for r in rounds]
        rows[key] = None if None in seen else {"ms": statistics.median(m["ms"] for m in seen),
                                               "rss_mb": max(m["rss_mb"] for m in seen)}
        if rows[key] and "release_ms" in seen[0]:
            rows[key]["release_ms"] = statistics.median(m["release_ms"] for m in seen)
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--korvane", required=True, help="the korvane_bench program")
    p.add_argument("--tool", help="the korvane tool, which builds the INT8 plans (default: beside korvane_bench)")
    p.add_argument("--data", required=True, help="directory for weights, plans and ONNX files")
    p.add_argument("--cases", default="det:n,det:s,seg:n,pose:n,cls:n")
    p.add_argument("--threads", default="1,all", help="thread counts; 'all' is every core")
    p.add_argument("--runs", type=int, default=50)
    p.add_argument("--rounds", type=int, default=1, help="repeat every measurement this many times, in turn")
    p.add_argument("--image", default=DEFAULT_IMAGE)
    p.add_argument("--profile", action="store_true", help="also print libkorvane's per-layer times")
    args = p.parse_args()
    args.tool = args.tool or os.path.join(os.path.dirname(os.path.abspath(args.korvane)), "..", "tools", "korvane")
    os.makedirs(args.data, exist_ok=True)
    cores = os.cpu_count()
    thread_counts = [cores if t == "all" else int(t) for t in args.threads.split(",")]
    nominal, cpu = nominal_fp32_peak_gflops()
    # What one core sustains now: on a shared or throttled machine well below the nominal figure.
    measured = run([args.korvane, "peak"])
    peak = measured["gflops"]

    lines = [f"{time.strftime('%Y-%m-%d')}, {cpu}, {cores} cores, FP32 peak per core {nominal:.0f} GFLOP/s nominal, "
             f"{peak:.0f} measured ({measured['isa']} multiply-adds), median of {args.runs} runs"
             + (f", median of {args.rounds} rounds" if args.rounds > 1 else ""), "",
             "| model | threads | build s | engine ms | INT8 engine ms | engine / INT8 | detect ms | detect / engine | "
             "release ms | "
             "GFLOP/s | % peak | "
             "ORT ms | OpenVINO ms | OpenCV ms | ORT / engine | OpenVINO / engine | OpenCV / engine | "
             "RSS MB: korvane engine / call / ORT / OpenVINO / OpenCV |",
             "|" + "---|" * 18]
    for case in args.cases.split(","):
        task, size = case.split(":")
        files, info, build_ms = prepare_case(args, task, size, args.data)
        for threads in thread_counts:
            rows = measure_rounds(args, task, files, info, threads)
            engine, int8 = rows["korvane engine"]["ms"], rows["korvane int8"]["ms"]
            gflops = info["flops"] / engine / 1e6
            ms = {k: millis(rows[k]["ms"]) if rows[k] else "n/a" for k in PEERS}
            ratio = {k: f"{rows[k]['ms'] / engine:.2f}" if rows[k] else "n/a" for k in PEERS}
            rss = {k: f"{rows[k]['rss_mb']:.0f}" if rows[k] else "n/a" for k in PEERS}
            call = rows["korvane call"]
            line = (f"| {task}-{size} | {threads} | {build_ms / 1000:.2f} | {millis(engine)} | {millis(int8)} "
                    f"| {engine / int8:.2f} | {millis(call['ms'])} | {call['ms'] / engine:.2f} | {millis(call['release_ms'])} "
                    f"| {gflops:.0f} | {100 * gflops / (peak * threads):.0f} | {ms['onnxruntime']} | {ms['openvino']} "
                    f"| {ms['opencv']} | {ratio['onnxruntime']} | {ratio['openvino']} | {ratio['opencv']} "
                    f"| {rows['korvane engine']['rss_mb']:.0f} / {call['rss_mb']:.0f} / "
                    f"{rss['onnxruntime']} / {rss['openvino']} / "
                    f"{rss['opencv']} |")
            lines.append(line)
            print(line, flush=True)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
