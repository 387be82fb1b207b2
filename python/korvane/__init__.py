"""YOLOv8 networks run by libkorvane: detection, pose, segmentation and classification plans.

    import cv2, korvane
    detector = korvane.Detector("yolov8s.plan", conf=0.25)
    results = detector(cv2.imread("street.jpg"))
    for box, name in zip(results.boxes, results.class_names): ...

Images are 8-bit BGR numpy arrays (height x width x 3, as cv2.imread gives), image file paths or
the bytes of an encoded image; a list of them gives a list of results. A plan that is missing, not
a plan or of another task raises KorvaneError; bad arguments raise ValueError.
"""

import os as _os
from dataclasses import dataclass as _dataclass
from typing import Optional as _Optional

import numpy as _np

from . import _korvane
from ._korvane import KorvaneError, Results

__all__ = ["Detector", "PoseDetector", "SegDetector", "Classifier", "Results", "KorvaneError", "PlanInfo",
           "build", "plan_info", "TASKS"]

_HERE = _os.path.dirname(_os.path.abspath(__file__))
_LABELS_DIR = _os.path.join(_HERE, "share", "korvane", "labels")
# The tool shipped in the package, which `python -m korvane` runs.
TOOL = _os.path.join(_HERE, "bin", "korvane")

# The task names of this module and the tool's build command.
TASKS = {"detect": "det", "pose": "pose", "segment": "seg", "classify": "cls"}


class _Network:
    _command = ""

    def __init__(self, plan, *, labels=None, threads=None, **options):
        settings = _korvane.NetworkOptions()
        if labels is not None:
            settings.labels = _os.fspath(labels)
        if threads is not None:
            if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
                raise ValueError(f"threads takes a whole number from 1 up, not {threads!r}")
            settings.threads = threads
        for name, value in options.items():
            setattr(settings, name, value)
        self._net = _korvane.Network(self._command, _os.fspath(plan), _LABELS_DIR, settings)

    @property
    def model(self):
        """The plan's record: task, sub_type, classes, input_w, input_h, keypoints, precision."""
        return self._net.model

    @property
    def labels(self):
        """The class names (empty when the classes are known by number)."""
        return self._net.labels

    def __call__(self, images):
        """Results of one image, or a list of results of a list of images."""
        if isinstance(images, (list, tuple)):
            return [self._one(image) for image in images]
        return self._one(images)

    def encoded(self, data, source=""):
        """Results of an encoded image (the bytes of an image file); source names it in the results
        and in errors."""
        return self._net.run_encoded(bytes(data), _os.fspath(source))

    def _one(self, image):
        if isinstance(image, (str, _os.PathLike)):
            return self._net.run_file(_os.fspath(image))
        if isinstance(image, (bytes, bytearray, memoryview)):
            return self._net.run_encoded(bytes(image))
        array = _np.asarray(image)
        if array.dtype != _np.uint8 or array.ndim != 3 or array.shape[2] != 3:
            raise TypeError(f"an image is an 8-bit BGR array of height x width x 3 (uint8), not {array.dtype} "
                            f"{array.shape}")
        return self._net.run(_np.ascontiguousarray(array))


class _Detection(_Network):
    def __init__(self, plan, *, conf=None, iou=None, classes=None, max_det=None, labels=None, threads=None):
        """conf: confidence threshold (0 to 1, default 0.5); iou: overlap above which the less
        confident box of a class goes (0 to 1, default 0.45); classes: the class ids kept (default
        all); max_det: detections kept per image, the most confident (default 1000); labels: a class
        names file, one a line; threads: threads of the CPU work."""
        chosen = {"conf": conf, "iou": iou, "classes": None if classes is None else list(classes), "max_det": max_det}
        super().__init__(plan, labels=labels, threads=threads,
                         **{k: v for k, v in chosen.items() if v is not None})


class Detector(_Detection):
    """Object detection: boxes, confidences, class ids and names."""
    _command = "detect"


class PoseDetector(_Detection):
    """Persons and their keypoints: boxes and keypoints (N x K x 3)."""
    _command = "pose"


class SegDetector(_Detection):
    """Instance segmentation: boxes and masks (N x height x width, bool)."""
    _command = "segment"


class Classifier(_Network):
    """Image classification: the top_k most probable classes of each image."""
    _command = "classify"

    def __init__(self, plan, *, top_k=5, labels=None, threads=None):
        super().__init__(plan, labels=labels, threads=threads, top_k=top_k)


def build(task, weights, plan, size, int8=None, calib_cache=None, input=None, threads=None, bf16=False):
    """Builds the plan of a .wts weights file, as `korvane build` does.

    task: detect, pose, segment or classify; size: the sub-type n, s, m, l, x (n6 ... x6, n2 ... x2
    for detect, n6 ... x6 for pose); int8: a folder of calibration images for an INT8 plan, whose
    table is kept in calib_cache (default <plan>.calib); input: the network input, N or (W, H) or
    "WxH", multiples of 32 (64 for the P6 sub-types); bf16: a BF16 plan (not with int8)."""
    if task not in TASKS:
        raise ValueError(f"task {task!r} is none of {', '.join(TASKS)}")
    arguments = [TASKS[task], _os.fspath(weights), _os.fspath(plan), size]
    if input is not None:
        arguments += ["--input", "x".join(str(side) for side in input) if isinstance(input, (tuple, list))
                      else str(input)]
    if int8 is not None:
        arguments += ["--int8", _os.fspath(int8)]
    if calib_cache is not None:
        arguments += ["--calib-cache", _os.fspath(calib_cache)]
    if bf16:
        arguments.append("--bf16")
    if threads is not None:
        arguments += ["--threads", str(threads)]
    _korvane.build(arguments)


@_dataclass(frozen=True)
class PlanInfo:
    """What `korvane info` prints of a plan (text, also str()), and its model when recorded."""
    text: str
    task: _Optional[str] = None  # detect, pose, segment or classify
    sub_type: _Optional[str] = None
    classes: _Optional[int] = None
    input_w: _Optional[int] = None
    input_h: _Optional[int] = None
    keypoints: _Optional[int] = None
    precision: _Optional[str] = None

    def __str__(self):
        return self.text


def plan_info(path):
    """The record of the plan at path; raises KorvaneError for a file that is not a plan."""
    text, model = _korvane.plan_report(_os.fspath(path))
    if model is None:
        return PlanInfo(text)
    commands = {short: name for name, short in TASKS.items()}
    return PlanInfo(text, **dict(model, task=commands.get(model["task"], model["task"])))
