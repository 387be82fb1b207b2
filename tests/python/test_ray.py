"""examples/ray_batch.py on a local Ray instance, 200 images in 2 workers, writes what one process
writes with the same plans."""

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

import korvane
from conftest import canonical, plan_of

try:
    import ray  # noqa: F401
except ImportError as missing:
    if os.environ.get("KORVANE_REQUIRE_RAY") == "1":
        raise
    pytest.skip(f"Ray Data is not installed in this venv ({missing}); install_package.sh says why",
                allow_module_level=True)

SAMPLES = Path(os.environ.get("KORVANE_SAMPLES_DIR", ""))
EXAMPLE = Path(os.environ.get("KORVANE_EXAMPLES_DIR", "")) / "ray_batch.py"


def small_images(folder, count):
    """Resized copies of the sample photos, of assorted small sizes."""
    photos = [Image.open(p).convert("RGB") for p in sorted(SAMPLES.glob("*.jpg"))]
    chance = random.Random(7)
    paths = []
    for i in range(count):
        size = (chance.randrange(48, 160), chance.randrange(48, 160))
        path = folder / f"image_{i:03d}.png"
        photos[i % len(photos)].resize(size).save(path)
        paths.append(str(path))
    return paths


def test_two_workers_write_what_one_process_writes(tmp_path):
    images = small_images(tmp_path, 200)
    (tmp_path / "notes.txt").write_text("not an image\n")
    inputs = images + [str(tmp_path / "notes.txt")]
    out = tmp_path / "results.jsonl"
    plans = [("detect", plan_of("detect")), ("classify", plan_of("classify"))]
    env = dict(os.environ, RAY_ADDRESS="")
    done = subprocess.run([sys.executable, str(EXAMPLE), *inputs, "-o", str(out), "--workers", "2", "--threads", "2",
                           "--conf", "0.1", "--top-k", "3", *[f"--plan={t}={p}" for t, p in plans]],
                          capture_output=True, text=True, env=env, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    lines = [json.loads(line) for line in out.read_text().splitlines()]

    detector = korvane.Detector(plans[0][1], conf=0.1)
    classifier = korvane.Classifier(plans[1][1], top_k=3)
    expected = [{"path": p, "results": {str(plans[0][1]): canonical(detector(p).to_json()),
                                        str(plans[1][1]): canonical(classifier(p).to_json())}} for p in images]
    got = [dict(line, results={plan: canonical(r) for plan, r in line["results"].items()}) for line in lines[:-1]]
    assert got == expected
    assert lines[-1] == {"path": inputs[-1], "error": f"cannot decode image '{inputs[-1]}'"}
    assert sum(len(line["results"][str(plans[0][1])]["results"]) for line in expected) > 0
