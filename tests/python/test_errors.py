"""Bad plans, missing files, plans of other tasks and bad arguments raise exceptions with the tool's
messages, and the interpreter goes on: every case runs in this process, then a good call follows."""

import os

import numpy as np
import pytest

import korvane
from conftest import TASKS, images_of, plan_of, run_tool


def bad_plans(folder):
    """(name, path) of files that are not usable plans."""
    good = plan_of("detect").read_bytes()
    made = {
        "empty": b"",
        "text": b"not a plan at all\n",
        "foreign": open(images_of("detect")[1], "rb").read(),
        "truncated": good[: len(good) // 2],
        "header only": good[:64],
        "flipped body": good[:200] + bytes(b ^ 0x5A for b in good[200:4000]) + good[4000:],
    }
    cases = [("missing", folder / "no such.plan"), ("folder", folder)]
    for name, data in made.items():
        path = folder / (name.replace(" ", "_") + ".plan")
        path.write_bytes(data)
        cases.append((name, path))
    return cases


def still_works():
    results = korvane.Detector(plan_of("detect"), conf=0.1)(images_of("detect")[2])
    assert len(results) > 0


def tool_message(*args):
    """The one line the tool ends with, without its "korvane <command>: " prefix."""
    done = run_tool(*args)
    assert done.returncode == 1, done
    last = done.stderr.strip().splitlines()[-1]
    return last.split(": ", 1)[1]


@pytest.mark.parametrize("task", TASKS)
def test_bad_plans_raise(tmp_path, task):
    cls = getattr(korvane, TASKS[task][0])
    for name, path in bad_plans(tmp_path):
        with pytest.raises(korvane.KorvaneError) as caught:
            cls(path)
        assert str(caught.value) == tool_message(task, path, images_of(task)[0]), name
    still_works()


@pytest.mark.parametrize("task", TASKS)
def test_plans_of_other_tasks_raise(task):
    cls = getattr(korvane, TASKS[task][0])
    for other in TASKS:
        if other == task:
            continue
        with pytest.raises(korvane.KorvaneError, match="plan, not a") as caught:
            cls(plan_of(other))
        assert str(caught.value) == tool_message(task, plan_of(other), images_of(task)[0])
    still_works()


def test_plan_info_of_bad_plans_raises(tmp_path):
    for name, path in bad_plans(tmp_path):
        with pytest.raises(korvane.KorvaneError) as caught:
            korvane.plan_info(path)
        assert str(caught.value) == tool_message("info", path), name
    still_works()


@pytest.mark.parametrize("kwargs,match", [
    ({"conf": 1.5}, "conf takes a number from 0 to 1"),
    ({"conf": float("nan")}, "conf takes a number from 0 to 1"),
    ({"iou": -0.1}, "iou takes a number from 0 to 1"),
    ({"classes": [80]}, "class 80 is not one of the plan's 80 classes"),
    ({"classes": [-1]}, "class -1 is not one of"),
    ({"max_det": 0}, "max_det takes a whole number from 1 to 1000"),
    ({"max_det": 1001}, "max_det takes a whole number from 1 to 1000"),
    ({"threads": 0}, "threads takes a whole number from 1 up"),
])
def test_bad_options_raise(kwargs, match):
    with pytest.raises(ValueError, match=match):
        korvane.Detector(plan_of("detect"), **kwargs)
    still_works()


@pytest.mark.parametrize("top_k", [0, 1001])
def test_bad_top_k_raises(top_k):
    with pytest.raises(ValueError, match="top_k takes a whole number from 1 to 1000"):
        korvane.Classifier(plan_of("classify"), top_k=top_k)


def test_bad_images_raise(tmp_path):
    net = korvane.Detector(plan_of("detect"))
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    for image, error, match in [
        (np.zeros((8, 8), np.uint8), TypeError, r"not uint8 \(8, 8\)"),
        (np.zeros((8, 8, 3), np.float32), TypeError, r"not float32 \(8, 8, 3\)"),
        (np.zeros((8, 8, 4), np.uint8), TypeError, r"not uint8 \(8, 8, 4\)"),
        (str(tmp_path / "missing.png"), korvane.KorvaneError, "cannot read image .*: no such file"),
        (str(tmp_path / "broken.png"), korvane.KorvaneError, "cannot decode image"),
        (b"not an image", korvane.KorvaneError, "cannot decode the encoded image"),
    ]:
        with pytest.raises(error, match=match):
            net(image)
    # A view with strides of its own is taken as the same pixels.
    image = np.zeros((64, 96, 3), np.uint8)
    assert net(image[:, ::-1]).to_json() == net(image).to_json()
    still_works()


def test_bad_labels_raise(tmp_path):
    (tmp_path / "empty.names").write_text("\n\n")
    with pytest.raises(korvane.KorvaneError, match="holds no class name"):
        korvane.Detector(plan_of("detect"), labels=tmp_path / "empty.names")
    (tmp_path / "two.names").write_text("cat\ndog\n")
    results = korvane.Detector(plan_of("detect"), labels=tmp_path / "two.names", conf=0.1)(images_of("detect")[2])
    assert results.class_names == [["cat", "dog"][i] if i < 2 else "" for i in results.class_ids]


def test_build_errors_raise(tmp_path):
    weights = plan_of("detect").parent / "weights.wts"
    for kwargs, error, match in [
        ({"task": "track"}, ValueError, "task 'track' is none of"),
        ({"size": "q"}, ValueError, "sub-type 'q' is none of"),
        ({"input": 100}, ValueError, "multiples of 32"),
        ({"weights": tmp_path / "none.wts"}, korvane.KorvaneError, "cannot read weights file"),
        ({"plan": tmp_path / "no" / "folder.plan"}, korvane.KorvaneError, "cannot write plan"),
        ({"int8": tmp_path / "nothing"}, korvane.KorvaneError, "cannot read calibration images"),
    ]:
        args = dict(task="detect", weights=weights, plan=tmp_path / "out.plan", size="n")
        args.update(kwargs)
        with pytest.raises(error, match=match):
            korvane.build(**args)
    assert not os.path.exists(tmp_path / "out.plan")
    still_works()
