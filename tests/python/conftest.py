"""Fixtures of the Python suite: the front-end suites' plans and images (tests/CMakeLists.txt makes
them) and the korvane tool of the same build, which the module's results are compared with."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

# The device post-processing keeps the same results in an order that varies from run to run.
DEVICE_POST_PROCESS = os.environ.get("KORVANE_POST_PROCESS") == "g"
FRONTEND_DATA = Path(os.environ.get("KORVANE_FRONTEND_DATA", ""))
TOOL = os.environ.get("KORVANE_TOOL", "")

# Each task of the module: its class, the fixture folder of its plan and images.
TASKS = {
    "detect": ("Detector", "detector"),
    "pose": ("PoseDetector", "pose_detector"),
    "segment": ("SegDetector", "seg_detector"),
    "classify": ("Classifier", "classifier"),
}


def plan_of(task):
    return FRONTEND_DATA / TASKS[task][1] / "plan.engine"


def images_of(task):
    return sorted(str(p) for p in (FRONTEND_DATA / TASKS[task][1] / "images").glob("*.png"))


def read_bgr(path):
    """8-bit BGR as cv2.imread gives it (the fixture images are PNG: every decoder agrees)."""
    return np.asarray(Image.open(path).convert("RGB"))[:, :, ::-1]


def canonical(line):
    """A JSON object of the tool (parsed, or its text) as compared: under the device
    post-processing its results in a fixed order."""
    if isinstance(line, str):
        line = json.loads(line)
    if DEVICE_POST_PROCESS and line.get("results"):
        line = dict(line, results=sorted(line["results"], key=lambda r: json.dumps(r, sort_keys=True)))
    return line


def run_tool(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)


def tool_json(task, inputs, *options):
    """The tool's JSON objects of the inputs, one per image, in its order."""
    done = run_tool(task, plan_of(task), *inputs, "--json", "-", *options)
    assert done.returncode == 0, done.stderr
    return [canonical(line) for line in done.stdout.splitlines()]


@pytest.fixture(scope="session", autouse=True)
def fixtures_present():
    if not TOOL or not plan_of("detect").is_file():
        pytest.fail("run through ctest: KORVANE_TOOL and KORVANE_FRONTEND_DATA name the tool and the plans")
