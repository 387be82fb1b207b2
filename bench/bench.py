"""The side-by-side benchmark: see README.md. Run through bench/run, which builds and sets up."""

import argparse
import importlib.metadata
import importlib.util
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
DEFAULT_CASES = "det:n,det:s,seg:n,pose:n,cls:n,det:x"
# The FP32 peers, in the table's order.
PEERS = ("onnxruntime", "openvino", "opencv")
# bench/run installs nncf, OpenVINO's quantiser, where it can.
NNCF = importlib.metadata.version("nncf") if importlib.util.find_spec("nncf") else None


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


def progress(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def millis(ms):
    """Three significant figures, so that a 1.6 ms engine is not a 1.9 ms peer's equal."""
    return f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}" if ms >= 10 else f"{ms:.2f}"


def quiet(cmd, optional=False):
    """Runs a preparation step, its output kept back unless it fails. An optional one that fails
    gives False."""
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if out.returncode != 0:
        if optional:
            sys.stderr.write(f"{' '.join(cmd[:3])}: failed, left out: {out.stdout.strip()[-300:]}\n")
            return False
        raise SystemExit(f"{' '.join(cmd)} failed:\n{out.stdout[-3000:]}")
    return True


def prepare_case(args, task, size, data):
    stem = os.path.join(data, f"{task}-{size}")
    files = {k: f"{stem}.{k}" for k in ("wts", "onnx", "raw", "json", "plan")}
    progress(f"{task}-{size}: weights, ONNX export, plans")
    if not os.path.exists(files["wts"]):
        quiet([SYSTEM_PYTHON, os.path.join(REFERENCE, "gen_weights.py"), "--task", task, "--size", size,
               "--out", files["wts"], "--images", args.image])
    quiet([SYSTEM_PYTHON, os.path.join(HERE, "export_onnx.py"), "--task", task, "--size", size,
           "--wts", files["wts"], "--image", args.image, "--onnx", files["onnx"], "--input", files["raw"],
           "--info", files["json"]])
    info = json.load(open(files["json"]))
    build = run([args.korvane, "build", "--task", task, "--size", size, "--wts", files["wts"], "--plan", files["plan"]])
    # The INT8 plan, calibrated on the benchmark image (the network's batch is one image).
    images = os.path.join(data, "calibration-images")
    os.makedirs(images, exist_ok=True)
    shutil.copy(args.image, images)
    files["int8"], files["calib"] = f"{stem}.int8.plan", f"{stem}.calib"
    if os.path.exists(files["calib"]):
        os.remove(files["calib"])
    quiet([args.tool, "build", task, files["wts"], files["int8"], size, "--int8", images,
           "--calib-cache", files["calib"]])
    files["bf16"] = f"{stem}.bf16.plan"
    quiet([args.tool, "build", task, files["wts"], files["bf16"], size, "--bf16"])
    # The peers' INT8 models, calibrated on the same image's tensor.
    progress(f"{task}-{size}: the peers' INT8 models")
    quantize = [sys.executable, os.path.join(HERE, "quantize.py")]
    calibration = ["--onnx", files["onnx"], "--input", files["raw"], "--side", str(info["side"])]
    for peer, key, out, usable in (("onnxruntime", "ort-int8", f"{stem}.ort-int8.onnx", True),
                                   ("openvino", "ov-int8", f"{stem}.ov-int8.xml", NNCF)):
        made = usable and quiet(quantize + [peer] + calibration + ["--out", out], optional=True)
        files[key] = out if made else None
    return files, info, build["ms"]


# The peers' measurements: which runtime, on which model file, at which OpenVINO precision.
PEER_RUNS = {
    "onnxruntime": ("onnxruntime", "onnx", "f32"),
    "onnxruntime int8": ("onnxruntime", "ort-int8", "f32"),
    "openvino": ("openvino", "onnx", "f32"),
    "openvino default": ("openvino", "onnx", "default"),
    "openvino int8": ("openvino", "ov-int8", "f32"),
}


def measure(args, task, files, info, threads, profile):
    """One round: every measurement of a case at one thread count, each in its own process."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    runs = str(args.runs)
    korvane = [args.korvane]
    rows = {
        "korvane engine": run(korvane + ["engine", "--plan", files["plan"], "--input", files["raw"], "--runs", runs]
                              + (["--profile"] if profile else []), env),
        "korvane int8": run(korvane + ["engine", "--plan", files["int8"], "--input", files["raw"], "--runs", runs], env),
        "korvane bf16": run(korvane + ["engine", "--plan", files["bf16"], "--input", files["raw"], "--runs", runs], env),
        "korvane call": run(korvane + ["call", "--task", task, "--plan", files["plan"], "--image", args.image,
                                       "--runs", runs], env),
    }
    side = str(info["side"])
    for key, (peer, model, precision) in PEER_RUNS.items():
        cmd = [sys.executable, os.path.join(HERE, "peers.py"), peer, "--model", files[model], "--input", files["raw"],
               "--side", side, "--threads", str(threads), "--runs", runs, "--precision", precision]
        # The FP32 runs must succeed; a reduced-precision one that fails, or whose model is missing, is left out.
        rows[key] = run(cmd, env, optional=key not in PEERS) if files[model] else None
    # OpenCV's ONNX importer does not take every graph torch exports.
    rows["opencv"] = run(korvane + ["opencv", "--onnx", files["onnx"], "--input", files["raw"], "--side", side,
                                    "--threads", str(threads), "--runs", runs], env, optional=True)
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
        if rows[key] and "settings" in seen[0]:
            rows[key]["settings"] = seen[0]["settings"]
    return rows


def mask_cores():
    """The cores this process may run on: under taskset or a container's cpuset fewer than the
    machine's."""
    return len(os.sched_getaffinity(0))


def thread_counts(text):
    """The --threads list; 'all' is the cores of the affinity mask, and no count goes past them."""
    cores = mask_cores()
    words = text.split(",")
    for t in words:
        if t != "all" and not t.isdigit():
            raise SystemExit(f"--threads {text}: '{t}' is neither a thread count nor 'all'")
    counts = [cores if t == "all" else int(t) for t in words]
    for n in counts:
        if not 1 <= n <= cores:
            raise SystemExit(f"--threads {text}: {n} threads, but the affinity mask has {cores} cores "
                             "(at most one thread a core)")
    return counts


def table_row(task, size, threads, build_ms, info, rows, peak):
    """The cells of one row, as (column, text) pairs."""
    engine, int8, call = rows["korvane engine"]["ms"], rows["korvane int8"]["ms"], rows["korvane call"]
    ours_bf16 = rows["korvane bf16"]["ms"]
    gflops = info["flops"] / engine / 1e6
    default = rows["openvino default"]
    bf16 = default if default and default["settings"]["precision"] == "bf16" else None

    def ms(row):
        return millis(row["ms"]) if row else "n/a"

    def over(row, ours):
        return f"{row['ms'] / ours:.2f}" if row else "n/a"

    rss = " / ".join(f"{rows[k]['rss_mb']:.0f}" if rows[k] else "n/a"
                     for k in ("korvane engine", "korvane call") + PEERS)
    return [
        ("model", f"{task}-{size}"), ("threads", str(threads)), ("build s", f"{build_ms / 1000:.2f}"),
        ("engine ms", millis(engine)), ("INT8 engine ms", millis(int8)), ("engine / INT8", f"{engine / int8:.2f}"),
        ("BF16 engine ms", millis(ours_bf16)), ("engine / BF16", f"{engine / ours_bf16:.2f}"),
        ("detect ms", millis(call["ms"])), ("detect / engine", f"{call['ms'] / engine:.2f}"),
        ("release ms", millis(call["release_ms"])), ("GFLOP/s", f"{gflops:.0f}"),
        ("% peak", f"{100 * gflops / (peak * threads):.0f}"),
        ("ORT ms", ms(rows["onnxruntime"])), ("OpenVINO ms", ms(rows["openvino"])), ("OpenCV ms", ms(rows["opencv"])),
        ("ORT / engine", over(rows["onnxruntime"], engine)), ("OpenVINO / engine", over(rows["openvino"], engine)),
        ("OpenCV / engine", over(rows["opencv"], engine)),
        ("ORT INT8 ms", ms(rows["onnxruntime int8"])), ("OpenVINO INT8 ms", ms(rows["openvino int8"])),
        ("ORT INT8 / INT8", over(rows["onnxruntime int8"], int8)),
        ("OpenVINO INT8 / INT8", over(rows["openvino int8"], int8)),
        ("OpenVINO BF16 ms", ms(bf16)), ("OpenVINO BF16 / engine", over(bf16, engine)),
        ("OpenVINO BF16 / BF16", over(bf16, ours_bf16)),
        ("RSS MB: korvane engine / call / ORT / OpenVINO / OpenCV", rss),
    ]


def peer_lines(settings):
    """The peers' versions and settings, as their runs reported them."""
    ort, ov, cv = (settings.get(k) for k in ("onnxruntime", "openvino", "opencv-version"))
    default, ov_int8 = settings.get("openvino default"), settings.get("openvino int8")
    lines = []
    if ort:
        lines.append(f"ONNX Runtime {ort['version']}: CPU provider, {ort['graph_optimization_level']}, "
                     f"{ort['execution_mode']}, intra-op threads the row's; INT8: quantize_static, QDQ, "
                     "per-channel s8 weights, u8 activations, MinMax on the benchmark image"
                     + ("" if "onnxruntime int8" in settings else " (failed: n/a)") + ".")
    if ov:
        bf16 = (f"BF16: the device's default precision, {default['precision']} here"
                + ("" if default["precision"] == "bf16" else ", so no BF16 figures") if default else "BF16: n/a")
        int8 = ("INT8: " + (f"nncf {NNCF} quantize, PERFORMANCE preset, on the benchmark image, "
                            f"{ov_int8['precision']} elsewhere" if ov_int8 else
                            "n/a, nncf could not be installed" if not NNCF else "n/a, nncf's quantize failed"))
        lines.append(f"OpenVINO {ov['version']}: CPU, {ov['hint']} hint, {ov['precision']} (set), threads the "
                     f"row's, input and outputs shared with numpy (no copies); {bf16}; {int8}.")
    lines.append(f"OpenCV {cv['version']}: {cv['backend']}, {cv['target']}.")
    return lines


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--korvane", required=True, help="the korvane_bench program")
    p.add_argument("--tool", help="the korvane tool, which builds the INT8 plans (default: beside korvane_bench)")
    p.add_argument("--data", required=True, help="directory for weights, plans and ONNX files")
    p.add_argument("--cases", default=DEFAULT_CASES)
    p.add_argument("--threads", default="1,all", help="thread counts; 'all' is every core of the affinity mask")
    p.add_argument("--runs", type=int, default=50)
    p.add_argument("--rounds", type=int, default=1, help="repeat every measurement this many times, in turn")
    p.add_argument("--image", default=DEFAULT_IMAGE)
    p.add_argument("--profile", action="store_true", help="also print libkorvane's per-layer times")
    args = p.parse_args()
    args.tool = args.tool or os.path.join(os.path.dirname(os.path.abspath(args.korvane)), "..", "tools", "korvane")
    os.makedirs(args.data, exist_ok=True)
    counts = thread_counts(args.threads)
    nominal, cpu = nominal_fp32_peak_gflops()
    # What one core sustains now: on a shared or throttled machine well below the nominal figure.
    measured = run([args.korvane, "peak"])
    peak = measured["gflops"]

    rows_text, header, settings = [], None, {"opencv-version": run([args.korvane, "opencv-version"])}
    for case in args.cases.split(","):
        task, size = case.split(":")
        files, info, build_ms = prepare_case(args, task, size, args.data)
        for threads in counts:
            progress(f"{task}-{size}: measuring, threads {threads}")
            rows = measure_rounds(args, task, files, info, threads)
            for key, row in rows.items():
                if row and "settings" in row:
                    settings.setdefault(key, row["settings"])
            cells = table_row(task, size, threads, build_ms, info, rows, peak)
            header = header or [name for name, _ in cells]
            rows_text.append("| " + " | ".join(text for _, text in cells) + " |")
            print(rows_text[-1], flush=True)
    lines = [f"{time.strftime('%Y-%m-%d')}, {cpu}, {mask_cores()} cores in the affinity mask (of {os.cpu_count()}), "
             f"FP32 peak per core {nominal:.0f} GFLOP/s nominal, {peak:.0f} measured ({measured['isa']} "
             f"multiply-adds), median of {args.runs} runs"
             + (f", median of {args.rounds} rounds" if args.rounds > 1 else ""),
             *peer_lines(settings), "",
             "| " + " | ".join(header) + " |", "|" + "---|" * len(header), *rows_text]
    print("\n".join(lines))


if __name__ == "__main__":
    main()
