#!/usr/bin/python3
"""How many of the FP32 plan's detections an INT8 plan keeps, beside ONNX Runtime's static INT8.

Calibration and evaluation images are generated from data/samples and skimage's photos (crops,
flips, scalings; one image in three calibrates, the others are evaluated). For each quantiser the
INT8 detections are matched to its own FP32 ones, one to one, same class, IoU >= 0.8: kept are
the matched FP32 detections, added the INT8 ones left over.

  int8_accuracy.py --korvane build/tools/korvane --work DIR
                   (--wts F.wts --classes N | --generated) [--size s] [--variants 6|9|15]
                   [--no-ort | --no-korvane | --bf16] [--differences]

With --bf16 our BF16 plan is matched to our FP32 plan the same way, instead.

The korvane tool must be built for the class count of the weights (KORVANE_NUM_CLASS).
bench/int8_accuracy makes the virtual environment with onnxruntime and runs this; the reference
model is exported to ONNX under /usr/bin/python3 (Debian's python3-torch).
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import time

import numpy as np
from PIL import Image, ImageEnhance, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "reference"))

from decode import decode_scale  # noqa: E402
from preprocess import letterbox, load_bgr  # noqa: E402

CONF_THRESH, NMS_THRESH, MATCH_IOU = 0.5, 0.45, 0.8
BELOW = 0.3  # the confidence down to which --differences looks for the other plan's detection
# Images whose tensors ONNX Runtime's histogram calibrators hold before folding them into their
# histograms (det-s: about 0.25 GB each).
ORT_IMAGES_AT_ONCE = 4
STRIDES = (8, 16, 32)
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ("astronaut.png", "camera.png", "chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png",
          "motorcycle_right.png", "horse.png", "coins.png", "page.png", "hubble_deep_field.jpg", "retina.jpg",
          "grass.png", "gravel.png", "brick.png", "ihc.png")


def variants(img):
    """The image and crops, flips, scalings, rotations and changes of light of it; the first six
    and the first nine are the earlier, smaller image sets."""
    w, h = img.size
    yield img
    yield img.transpose(Image.FLIP_LEFT_RIGHT)
    yield img.crop((w // 6, h // 6, w - w // 6, h - h // 6))
    yield img.crop((0, 0, w * 2 // 3, h)).transpose(Image.FLIP_LEFT_RIGHT)
    yield img.crop((w // 3, 0, w, h * 3 // 4))
    yield img.resize((max(1, w // 2), max(1, h // 2)), Image.BILINEAR)
    yield img.crop((0, h // 4, w * 3 // 4, h))
    yield img.resize((max(1, w * 3 // 4), max(1, h * 3 // 4)), Image.BILINEAR).transpose(Image.FLIP_LEFT_RIGHT)
    yield img.crop((w // 8, 0, w - w // 8, h * 2 // 3)).resize((max(1, w * 3 // 2), max(1, h)), Image.BILINEAR)
    yield img.transpose(Image.ROTATE_90)
    yield img.transpose(Image.ROTATE_270).transpose(Image.FLIP_LEFT_RIGHT)
    yield ImageEnhance.Brightness(img).enhance(0.6)
    yield ImageEnhance.Contrast(img.transpose(Image.FLIP_LEFT_RIGHT)).enhance(1.5)
    yield img.filter(ImageFilter.GaussianBlur(2)).crop((0, 0, w, h * 2 // 3))
    yield img.rotate(12, resample=Image.BILINEAR, expand=True, fillcolor=(114, 114, 114))


def make_images(work, count):
    """PNG files (no decoder differences between the tools) in work/calib and work/eval, the first
    count variants of each photo."""
    calib, evaluate = os.path.join(work, "calib"), os.path.join(work, "eval")
    if os.path.isdir(calib) and os.path.isdir(evaluate):
        return sorted(glob.glob(calib + "/*.png")), sorted(glob.glob(evaluate + "/*.png"))
    os.makedirs(calib)
    os.makedirs(evaluate)
    sources = sorted(glob.glob(os.path.join(ROOT, "data", "samples", "*.jpg")))
    sources += [os.path.join(SKIMAGE, p) for p in PHOTOS if os.path.exists(os.path.join(SKIMAGE, p))]
    index = 0
    for source in sources:
        img = Image.open(source).convert("RGB")
        for _, v in zip(range(count), variants(img)):
            folder = calib if index % 3 == 0 else evaluate
            v.save(os.path.join(folder, f"{index:03d}.png"))
            index += 1
    return make_images(work, count)


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def compare(reference, quantised):
    """Kept, added and FP32 detections over images (lists of (class, box, confidence) per image),
    and, over the FP32 detections with an INT8 one of their class at IoU >= 0.5, the mean
    confidence difference and the mean IoU."""
    kept = added = total = 0
    shifts, overlaps, lost, extra = [], [], [], []
    for image, (want, got) in enumerate(zip(reference, quantised)):
        free = list(got)
        for cls, box, conf in want:
            total += 1
            near = max((g for g in got if g[0] == cls), key=lambda g: iou(box, g[1]), default=None)
            if near is not None and iou(box, near[1]) >= 0.5:
                shifts.append(abs(near[2] - conf))
                overlaps.append(iou(box, near[1]))
            best = max((g for g in free if g[0] == cls), key=lambda g: iou(box, g[1]), default=None)
            if best is not None and iou(box, best[1]) >= MATCH_IOU:
                free.remove(best)
                kept += 1
            else:
                lost.append((image, cls, box, conf, near))
        added += len(free)
        extra += [(image, *g) for g in free]
    mean = lambda v: sum(v) / len(v) if v else float("nan")  # noqa: E731
    return {"kept": kept, "added": added, "total": total, "conf": mean(shifts), "iou": mean(overlaps), "lost": lost,
            "extra": extra}


def report(name, r):
    print(f"  {name}: kept {r['kept']} of {r['total']}, added {r['added']}; matched at IoU >= 0.5: "
          f"mean |confidence change| {r['conf']:.4f}, mean IoU {r['iou']:.4f}", flush=True)


def differences(r, images, below):
    """The lost and the added detections, each with the nearest one of its class that the other
    plan finds down to a confidence of BELOW (below(plan, image), plan "fp32" or "int8"): to tell a
    real change from a confidence just crossing the threshold, or from two overlapping boxes
    trading places in the suppression."""
    box = lambda b: "(" + ", ".join(f"{v:.0f}" for v in b) + ")"  # noqa: E731

    def nearest(plan, image, cls, b):
        near = max((d for d in below(plan, image) if d[0] == cls), key=lambda d: iou(b, d[1]), default=None)
        return f"{plan} {near[2]:.3f} at IoU {iou(b, near[1]):.2f}" if near else f"no {plan} one of its class"

    for image, cls, b, conf, _ in r["lost"]:
        print(f"    lost  {os.path.basename(images[image])} class {cls} {conf:.3f} {box(b)}: "
              f"{nearest('int8', image, cls, b)}")
    for image, cls, b, conf in r["extra"]:
        print(f"    added {os.path.basename(images[image])} class {cls} {conf:.3f} {box(b)}: "
              f"{nearest('fp32', image, cls, b)}")


# Ours

def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    return done.stdout


def korvane_detections(korvane, plan, images, conf=CONF_THRESH):
    lines = run([korvane, "detect", plan, *images, "--json", "-", "--conf", str(conf)]).splitlines()
    by_image = {}
    for line in lines:
        record = json.loads(line)
        by_image[os.path.abspath(record["source"])] = [
            (r["class_id"], (r["box"]["x"], r["box"]["y"], r["box"]["x"] + r["box"]["width"],
                             r["box"]["y"] + r["box"]["height"]), r["confidence"]) for r in record["results"]]
    return [by_image[os.path.abspath(i)] for i in images]


def ours(args, wts, calib, images):
    fp32, int8 = os.path.join(args.work, "fp32.plan"), os.path.join(args.work, "int8.plan")
    cache = os.path.join(args.work, "int8.calib")
    if os.path.exists(cache):
        os.remove(cache)
    run([args.korvane, "build", "det", wts, fp32, args.size])
    start = time.monotonic()
    run([args.korvane, "build", "det", wts, int8, args.size, "--int8", os.path.join(args.work, "calib"),
         "--calib-cache", cache])
    with open(cache) as table:
        fp32_kept = [line.split(": ")[0] for line in table if line.rstrip().endswith(": fp32")]
    print(f"  korvane INT8 plan built in {time.monotonic() - start:.1f} s; kept in FP32 by their sensitivity: "
          f"{', '.join(fp32_kept) or 'none'}", flush=True)
    reference = korvane_detections(args.korvane, fp32, images)
    r = compare(reference, korvane_detections(args.korvane, int8, images))
    report("korvane", r)
    if args.differences:
        plans = {"fp32": fp32, "int8": int8}
        differences(r, images, lambda plan, i: korvane_detections(args.korvane, plans[plan], [images[i]], BELOW)[0])


def ours_bf16(args, wts, images):
    """Our BF16 plan against our FP32 plan."""
    fp32, bf16 = os.path.join(args.work, "fp32.plan"), os.path.join(args.work, "bf16.plan")
    run([args.korvane, "build", "det", wts, fp32, args.size])
    run([args.korvane, "build", "det", wts, bf16, args.size, "--bf16"])
    return compare(korvane_detections(args.korvane, fp32, images), korvane_detections(args.korvane, bf16, images))


# ONNX Runtime

def export(args, wts, classes, image, path):
    """The reference model as ONNX, by bench/export_onnx.py under Debian's python3-torch."""
    stem = os.path.splitext(path)[0]
    run(["/usr/bin/python3", os.path.join(HERE, "export_onnx.py"), "--task", "det", "--size", args.size, "--wts", wts,
         "--classes", str(classes), "--image", image, "--onnx", path, "--input", stem + ".raw",
         "--info", stem + ".json"])


def tensor(path):
    return np.ascontiguousarray(letterbox(load_bgr(path), 640, 640), dtype=np.float32)[None]


def nms(records, conf=CONF_THRESH):
    """Per-class suppression above NMS_THRESH of the records above conf, best first."""
    records = records[records[:, 4] > conf]
    records = records[np.argsort(-records[:, 4], kind="stable")]
    kept = []
    for cls in np.unique(records[:, 5]):
        rest = records[records[:, 5] == cls]
        while len(rest):
            best, rest = rest[0], rest[1:]
            kept.append(best)
            w = np.clip(np.minimum(best[2], rest[:, 2]) - np.maximum(best[0], rest[:, 0]), 0, None)
            h = np.clip(np.minimum(best[3], rest[:, 3]) - np.maximum(best[1], rest[:, 1]), 0, None)
            inter = w * h
            union = (best[2] - best[0]) * (best[3] - best[1]) + (rest[:, 2] - rest[:, 0]) * (rest[:, 3] - rest[:, 1])
            rest = rest[inter / (union - inter) <= NMS_THRESH]
    return [(int(r[5]), tuple(float(v) for v in r[:4]), float(r[4])) for r in kept]


def ort_detections(session, classes, images, conf=CONF_THRESH):
    out = []
    for path in images:
        heads = session.run(None, {"images": tensor(path)})
        records = np.concatenate([decode_scale(h[0], s, classes, "det", i) for i, (h, s) in enumerate(zip(heads, STRIDES))])
        out.append(nms(records, conf))
    return out


def histograms_in_parts():
    """ONNX Runtime's histogram calibrators (Entropy, Percentile) keep every tensor of every
    calibration image until the last one (CalibMaxIntermediateOutputs is not read by them, and its
    MinMax calibrator drops what it holds when it is reached): fed ORT_IMAGES_AT_ONCE images at a
    time, they fold each part into their histograms, widening them as later parts need."""
    from onnxruntime.quantization.calibrate import CalibrationDataReader, HistogramCalibrater

    class Part(CalibrationDataReader):
        def __init__(self, inputs):
            self.inputs = iter(inputs)

        def get_next(self):
            return next(self.inputs, None)

    whole = HistogramCalibrater.collect_data

    def in_parts(self, reader):
        while True:
            part = []
            for _ in range(ORT_IMAGES_AT_ONCE):
                x = reader.get_next()
                if not x:
                    break
                part.append(x)
            if not part:
                return
            whole(self, Part(part))

    HistogramCalibrater.collect_data = in_parts


def onnx_runtime(args, wts, classes, calib, images):
    import onnxruntime as ort

    from quantize import onnxruntime_int8

    histograms_in_parts()

    fp32 = os.path.join(args.work, "fp32.onnx")
    export(args, wts, classes, images[0], fp32)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    fp32_session = ort.InferenceSession(fp32, options, providers=["CPUExecutionProvider"])
    reference = ort_detections(fp32_session, classes, images)
    results = {}
    for method in ("MinMax", "Entropy", "Percentile"):
        path = os.path.join(args.work, f"int8-{method}.onnx")
        onnxruntime_int8(fp32, path, (tensor(p) for p in calib), method)
        session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        results[method] = compare(reference, ort_detections(session, classes, images))
        report(f"ONNX Runtime {method}", results[method])
        if args.differences:
            sessions = {"fp32": fp32_session, "int8": session}
            differences(results[method], images,
                        lambda plan, i: ort_detections(sessions[plan], classes, [images[i]], BELOW)[0])
    return results


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--korvane", required=True, help="the korvane tool")
    p.add_argument("--work", required=True, help="folder for images, plans and models")
    p.add_argument("--wts", help="trained weights")
    p.add_argument("--classes", type=int, default=80)
    p.add_argument("--generated", action="store_true", help="generated weights (gen_weights.py, seed 0)")
    p.add_argument("--size", default="s")
    p.add_argument("--variants", type=int, default=15, choices=range(1, 16), metavar="N",
                   help="images made of each photo: 6 and 9 give the earlier sets (default 15)")
    only = p.add_mutually_exclusive_group()
    only.add_argument("--no-ort", action="store_true", help="only our INT8 plan")
    only.add_argument("--no-korvane", action="store_true", help="only ONNX Runtime's")
    only.add_argument("--bf16", action="store_true", help="our BF16 plan instead of INT8 (no ONNX Runtime)")
    p.add_argument("--differences", action="store_true", help="list the lost and added detections")
    args = p.parse_args()
    if bool(args.wts) == args.generated:
        p.error("give --wts or --generated")
    os.makedirs(args.work, exist_ok=True)
    wts = args.wts
    if args.generated:
        wts = os.path.join(args.work, f"generated-{args.size}.wts")
        if not os.path.exists(wts):
            # Fitted to the sample photos, as the benchmark's are to its image.
            run(["/usr/bin/python3", os.path.join(ROOT, "tests", "reference", "gen_weights.py"), "--task", "det",
                 "--size", args.size, "--out", wts, "--images",
                 *sorted(glob.glob(os.path.join(ROOT, "data", "samples", "*.jpg")))])
    calib, images = make_images(args.work, args.variants)
    print(f"{os.path.basename(wts)}: {len(calib)} calibration images, {len(images)} evaluated", flush=True)
    if args.bf16:
        report("korvane BF16", ours_bf16(args, wts, images))
        return
    if not args.no_korvane:
        ours(args, wts, calib, images)
    if not args.no_ort:
        onnx_runtime(args, wts, args.classes, calib, images)


if __name__ == "__main__":
    main()
