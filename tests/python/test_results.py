"""The module's results equal the korvane tool's (the C++ front-ends) on the same plans and images,
and its arrays say what its JSON says."""

import json

import numpy as np
import pytest

import korvane
from conftest import DEVICE_POST_PROCESS, TASKS, canonical, images_of, plan_of, read_bgr, tool_json

# (task, keyword arguments of the class, the tool's options)
CASES = [
    ("detect", {}, []),
    ("detect", {"conf": 0.1, "iou": 0.6, "classes": [0, 2, 5], "max_det": 7},
     ["--conf", "0.1", "--iou", "0.6", "--classes", "0,2,5", "--max-det", "7"]),
    ("pose", {"conf": 0.2}, ["--conf", "0.2"]),
    ("segment", {"conf": 0.2, "max_det": 5}, ["--conf", "0.2", "--max-det", "5"]),
    ("classify", {}, []),
    ("classify", {"top_k": 12}, ["--top-k", "12"]),
]


def network(task, options):
    return getattr(korvane, TASKS[task][0])(plan_of(task), **options)


@pytest.mark.parametrize("task,options,flags", CASES)
def test_same_json_as_the_tool(task, options, flags):
    images = images_of(task)
    expected = tool_json(task, images, *flags)
    net = network(task, options)
    from_files = net(images)
    from_arrays = net([read_bgr(path) for path in images])
    assert [canonical(r.to_json()) for r in from_files] == expected
    assert [canonical(r.to_json(source=path)) for r, path in zip(from_arrays, images)] == expected
    # The device post-processing gives no pose or segmentation results, by design.
    if not (DEVICE_POST_PROCESS and task in ("pose", "segment")):
        assert sum(len(r) for r in from_files) > 0, "a fixture that finds nothing compares nothing"


def check_boxes(results, objects):
    boxes = np.array([[o["box"]["x"], o["box"]["y"], o["box"]["x"] + o["box"]["width"],
                       o["box"]["y"] + o["box"]["height"]] for o in objects], dtype=np.float32).reshape(-1, 4)
    assert results.boxes.dtype == np.float32 and results.boxes.shape == (len(objects), 4)
    np.testing.assert_array_equal(results.boxes, boxes)


@pytest.mark.parametrize("task,options,flags", CASES)
def test_arrays_hold_the_json(task, options, flags):
    net = network(task, options)
    for path in images_of(task):
        results = net(path)
        line = json.loads(results.to_json())
        objects = line["results"]
        assert (results.width, results.height) == (line["width"], line["height"])
        assert results.class_ids.tolist() == [o["class_id"] for o in objects]
        assert results.class_names == [o["class_name"] for o in objects]
        np.testing.assert_allclose(results.confidences, [o["confidence"] for o in objects], rtol=1e-5)
        if task == "classify":
            assert [(c, n) for c, n, _ in results.top_k] == [(o["class_id"], o["class_name"]) for o in objects]
            assert results.masks is None and results.keypoints is None
            continue
        check_boxes(results, objects)
        if task == "pose":
            assert results.keypoints.shape == (len(objects), net.model["keypoints"], 3)
            for points, o in zip(results.keypoints, objects):
                for point, written in zip(points, o["keypoints"]):
                    if written is None:
                        assert np.isnan(point).all()
                    else:
                        np.testing.assert_allclose(point, written, rtol=1e-5, atol=1e-3)
        if task == "segment" and objects and objects[0]["mask"] is not None:
            assert results.masks.shape == (len(objects), results.height, results.width)
            assert results.masks.dtype == np.bool_
            assert results.masks.sum(axis=(1, 2)).tolist() == [o["mask"]["area"] for o in objects]
            for mask, box in zip(results.masks, results.boxes.astype(int)):
                outside = mask.copy()
                outside[box[1]:box[3], box[0]:box[2]] = False
                assert not outside.any(), "a mask reaches past its box"


def test_array_is_read_in_place_and_left_unchanged():
    path = images_of("detect")[0]
    image = np.ascontiguousarray(read_bgr(path))
    before = image.copy()
    results = korvane.Detector(plan_of("detect"))(image)
    np.testing.assert_array_equal(image, before)
    assert canonical(results.to_json(source=path)) == canonical(korvane.Detector(plan_of("detect"))(path).to_json())


def test_encoded_bytes_give_the_files_results():
    path = images_of("segment")[1]
    net = korvane.SegDetector(plan_of("segment"), conf=0.2)
    with open(path, "rb") as f:
        data = f.read()
    assert canonical(net(data).to_json(source=path)) == canonical(net(path).to_json())
    assert canonical(net.encoded(data, path).to_json()) == canonical(net(path).to_json())


def test_results_outlive_their_network():
    path = images_of("detect")[0]
    results = korvane.Detector(plan_of("detect"), conf=0.1)(path)
    expected = tool_json("detect", [path], "--conf", "0.1")[0]
    import gc
    gc.collect()
    assert canonical(results.to_json()) == expected


def test_plan_info_is_what_the_tool_prints():
    from conftest import run_tool
    for task in TASKS:
        info = korvane.plan_info(plan_of(task))
        done = run_tool("info", plan_of(task))
        assert done.returncode == 0
        assert str(info) == done.stdout
        assert info.task == task
        net = network(task, {})
        assert (info.classes, info.input_w, info.input_h) == (net.model["classes"], net.model["input_w"],
                                                              net.model["input_h"])


def test_threads_sharing_one_network_get_its_results():
    from concurrent.futures import ThreadPoolExecutor
    images = [read_bgr(path) for path in images_of("detect")[1:]] * 3
    net = korvane.Detector(plan_of("detect"), conf=0.1)
    expected = [canonical(net(image).to_json()) for image in images]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(lambda image: canonical(net(image).to_json()), images)) == expected
