#!/usr/bin/python3
"""bench.py's thread counts under a narrowed affinity mask, and the table's reduced-precision
columns: which of our figures each peer's is set against, and when OpenVINO's default precision
counts as BF16."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402


class ThreadCounts(unittest.TestCase):
    def setUp(self):
        self.saved = os.sched_getaffinity(0)
        if len(self.saved) < 2:
            self.skipTest("needs two cores")
        os.sched_setaffinity(0, sorted(self.saved)[:2])

    def tearDown(self):
        os.sched_setaffinity(0, self.saved)

    def test_all_is_the_mask(self):
        self.assertEqual(bench.thread_counts("1,all"), [1, 2])
        self.assertEqual(bench.thread_counts("2"), [2])

    def test_refused(self):
        for text in ("3", "1,3", "0", "all,x", "-1"):
            with self.subTest(text=text), self.assertRaises(SystemExit):
                bench.thread_counts(text)


def measurement(ms, **settings):
    return {"ms": ms, "rss_mb": 100.0, **({"settings": settings} if settings else {})}


def rows(default_precision="bf16", missing=()):
    made = {
        "korvane engine": measurement(20.0), "korvane int8": measurement(10.0), "korvane bf16": measurement(12.8),
        "korvane call": dict(measurement(25.0), release_ms=0.0),
        "onnxruntime": measurement(30.0), "openvino": measurement(40.0, precision="f32"), "opencv": None,
        "onnxruntime int8": measurement(15.0), "openvino int8": measurement(5.0, precision="f32"),
        "openvino default": measurement(16.0, precision=default_precision),
    }
    return {k: None if k in missing else v for k, v in made.items()}


def cells(measured):
    return dict(bench.table_row("det", "n", 1, 1000.0, {"flops": 8.7e9}, measured, 100.0))


class ReducedPrecisionColumns(unittest.TestCase):
    def test_ratios(self):
        # (column, text): peers' INT8 against our INT8 plan, OpenVINO's BF16 against our FP32 engine
        # and our BF16 plan.
        for column, text in (("ORT INT8 / INT8", "1.50"), ("OpenVINO INT8 / INT8", "0.50"),
                             ("OpenVINO BF16 / engine", "0.80"), ("OpenVINO BF16 ms", "16.0"),
                             ("OpenVINO BF16 / BF16", "1.25"), ("BF16 engine ms", "12.8"), ("engine / BF16", "1.56"),
                             ("ORT / engine", "1.50"), ("OpenVINO / engine", "2.00"), ("engine / INT8", "2.00")):
            with self.subTest(column=column):
                self.assertEqual(cells(rows())[column], text)

    def test_no_bf16_where_the_default_is_f32(self):
        got = cells(rows(default_precision="f32"))
        self.assertEqual((got["OpenVINO BF16 ms"], got["OpenVINO BF16 / engine"], got["OpenVINO BF16 / BF16"]),
                         ("n/a", "n/a", "n/a"))

    def test_missing_models(self):
        got = cells(rows(missing=("onnxruntime int8", "openvino int8", "openvino default")))
        for column in ("ORT INT8 ms", "ORT INT8 / INT8", "OpenVINO INT8 ms", "OpenVINO INT8 / INT8",
                       "OpenVINO BF16 ms", "OpenVINO BF16 / engine", "OpenVINO BF16 / BF16"):
            with self.subTest(column=column):
                self.assertEqual(got[column], "n/a")

    def test_header_names_the_precisions(self):
        settings = {
            "onnxruntime": {"version": "1.2", "graph_optimization_level": "ORT_ENABLE_ALL",
                            "execution_mode": "ORT_SEQUENTIAL"},
            "openvino": {"version": "3.4", "hint": "LATENCY", "precision": "f32"},
            "openvino default": {"precision": "f32"},
            "opencv-version": {"version": "4.6.0", "backend": "DNN_BACKEND_OPENCV", "target": "DNN_TARGET_CPU"},
        }
        nncf, bench.NNCF = bench.NNCF, None
        try:
            text = "\n".join(bench.peer_lines(settings))
        finally:
            bench.NNCF = nncf
        for part in ("ONNX Runtime 1.2", "ORT_ENABLE_ALL", "ORT_SEQUENTIAL", "OpenVINO 3.4", "LATENCY",
                     "f32 here, so no BF16 figures", "INT8: n/a, nncf could not be installed", "OpenCV 4.6.0",
                     "DNN_BACKEND_OPENCV"):
            with self.subTest(part=part):
                self.assertIn(part, text)
        self.assertIn("(failed: n/a)", text)


if __name__ == "__main__":
    unittest.main()
