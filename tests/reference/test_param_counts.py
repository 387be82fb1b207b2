#!/usr/bin/python3
"""The reference networks have the published parameter counts of YOLOv8.

Counted as the trained models count them: every parameter tensor, that is
convolution kernels, the head convolutions' biases, batch-norm weight and
bias, the classifier's linear layer, and the 16 values of the DFL kernel
(a parameter that is not trained); batch-norm running statistics and batch
counters are buffers and do not count.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from yolov8 import build  # noqa: E402

PUBLISHED = [
    # task, size, classes, parameters
    ("det", "n", 80, 3_157_200),
    ("det", "s", 80, 11_166_560),
    ("det", "m", 80, 25_902_640),
    ("cls", "n", 1000, 2_719_288),
    ("seg", "n", 80, 3_409_968),
    ("pose", "n", 1, 3_295_470),
    ("pose-p6", "x", 1, 99_182_640),
]


def count(model):
    return sum(p.numel() for p in model.parameters())


class ParamCounts(unittest.TestCase):
    def test_published_counts(self):
        for task, size, nc, expected in PUBLISHED:
            with self.subTest(task=task, size=size, classes=nc):
                self.assertEqual(count(build(task, size, nc)), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
