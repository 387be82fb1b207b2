#!/usr/bin/python3
"""scripts/demo with a checkpoint of the reference models, from a file and from a hub served on the
loopback, its fall-back to generated weights and its arguments; and tools/wts_sub_type.py, which
gives the demo the sub-type of a model, on the weight names of every detection network.

    test_demo.py <build-dir>   (a configured build folder of this source tree)
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import torch

torch.set_num_threads(1)
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEMO = os.path.join(SOURCE, "scripts", "demo")
EXPORTER = os.path.join(SOURCE, "tools", "export_wts.py")
SUB_TYPE = os.path.join(SOURCE, "tools", "wts_sub_type.py")
SAMPLES = sorted(f for f in os.listdir(os.path.join(SOURCE, "data", "samples")) if f.endswith(".jpg"))
sys.path[:0] = [HERE, os.path.join(HERE, "reference")]

from hub_server import HubServer, hub_environment  # noqa: E402
from yolov8 import build  # noqa: E402

BUILD_DIR = None


def run(command, env=None):
    return subprocess.run(command, capture_output=True, text=True, env=env)


class Demo(unittest.TestCase):
    """A det-n checkpoint of 80 classes, saved as a plain state dict, with names for its classes."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        torch.manual_seed(5)
        self.checkpoint = os.path.join(self.dir, "hub", "owner", "repo", "main", "det.pt")
        os.makedirs(os.path.dirname(self.checkpoint))
        torch.save(build("det", "n").state_dict(), self.checkpoint)
        with open(os.path.join(self.dir, "names.txt"), "w") as f:
            f.write("".join(f"thing{i}\n" for i in range(80)))

    def tearDown(self):
        self.tmp.cleanup()

    def demo(self, out, *args, env=None):
        # From the test's folder: the demo takes the caller's relative paths from there.
        result = subprocess.run([DEMO, BUILD_DIR, "--no-install", "-o", out, *args], capture_output=True, text=True,
                                env=env, cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def read_bytes(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assert_ran_the_checkpoint(self, out, stdout):
        """The plan was built of the checkpoint's weights, with its sub-type, and ran on every sample."""
        want = os.path.join(self.dir, "want.wts")
        self.assertEqual(run([sys.executable, EXPORTER, self.checkpoint, want]).returncode, 0)
        self.assertEqual(self.read_bytes(os.path.join(out, "weights", "model.wts")), self.read_bytes(want))
        self.assertIn("sub-type n", stdout)
        self.assertNotIn("random weights", stdout)
        with open(os.path.join(out, "detect.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(sorted(os.path.basename(line["source"]) for line in lines), SAMPLES)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "detect"))), SAMPLES)
        return [r for line in lines for r in line["results"]]

    def test_a_local_checkpoint_runs_with_its_labels(self):
        stdout = self.demo("out", "--model", os.path.relpath(self.checkpoint, self.dir), "--labels", "names.txt")
        results = self.assert_ran_the_checkpoint(os.path.join(self.dir, "out"), stdout)
        self.assertTrue(results, "no detections to check the class names on")
        for r in results:
            self.assertEqual(r["class_name"], f"thing{r['class_id']}")

    def test_a_hub_reference_runs_and_an_unfetchable_one_falls_back(self):
        with HubServer(os.path.join(self.dir, "hub")) as hub:
            env = hub_environment(hub.endpoint, os.path.join(self.dir, "cache"))
            out = os.path.join(self.dir, "hub-out")
            results = self.assert_ran_the_checkpoint(out, self.demo(out, "--model", "hf://owner/repo/det.pt", env=env))
            with open(os.path.join(SOURCE, "data", "labels", "coco.names")) as f:
                coco = f.read().splitlines()
            self.assertTrue(results, "no detections to check the class names on")
            for r in results:
                self.assertEqual(r["class_name"], coco[r["class_id"]])
            out = os.path.join(self.dir, "fallback")
            stdout = self.demo(out, "--model", "hf://owner/none/det.pt", env=env)
        self.assertIn("demo: falling back to generated weights: cannot fetch hf://owner/none/det.pt: "
                      "no repository owner/none", stdout)
        self.assertIn("random weights", stdout)
        self.assertFalse(os.path.exists(os.path.join(out, "weights", "model.wts")))
        for command in ("detect", "classify", "pose", "segment"):
            with self.subTest(command=command), open(os.path.join(out, command + ".jsonl")) as f:
                self.assertEqual(len(f.readlines()), len(SAMPLES))

    def test_bad_arguments_are_refused_before_any_work(self):
        cases = (
            (["--bogus"], "unknown option --bogus"),
            (["--model"], "--model needs a value"),
            (["other-build"], "one build folder only"),
            (["--size", "s"], "--size and --labels describe the --model"),
            (["--labels", "names.txt"], "--size and --labels describe the --model"),
        )
        out = os.path.join(self.dir, "never")
        for args, message in cases:
            with self.subTest(args=args):
                result = run([DEMO, BUILD_DIR, "--no-install", "-o", out, *args])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(out))


class WtsSubType(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def sub_type_of(self, task, size):
        """wts_sub_type.py on a .wts of the network's names and counts (values do not matter to it)."""
        path = os.path.join(self.dir, "w.wts")
        state = build(task, size).state_dict()
        with open(path, "w") as f:
            f.write(f"{len(state)}\n" + "".join(f"{name} {t.numel()}\n" for name, t in state.items()))
        return run([sys.executable, SUB_TYPE, path])

    def test_every_detection_network(self):
        for task, suffix in (("det", ""), ("det-p6", "6"), ("det-p2", "2")):
            for size in "nsmlx":
                with self.subTest(task=task, size=size):
                    result = self.sub_type_of(task, size)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, size + suffix + "\n")

    def test_weights_of_no_detection_network_are_refused(self):
        result = self.sub_type_of("cls", "s")
        self.assertEqual(result.returncode, 1)
        self.assertIn("w.wts: no detection head", result.stderr)
        odd = os.path.join(self.dir, "odd.wts")
        with open(odd, "w") as f:
            f.write("2\nmodel.0.conv.weight 440\nmodel.22.cv2.0.0.conv.weight 9\n")
        result = run([sys.executable, SUB_TYPE, odd])
        self.assertEqual(result.returncode, 1)
        self.assertIn("odd.wts: model.0.conv.weight has 440 values", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(os.path.join(sys.argv[1], "CMakeCache.txt")):
        sys.exit("usage: test_demo.py <build-dir>")
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
