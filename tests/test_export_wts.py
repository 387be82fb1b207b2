#!/usr/bin/python3
"""tools/export_wts.py on checkpoints saved from the reference models: a full checkpoint as the
training framework writes it (its model object, in half precision, of classes the exporter cannot
import) and a plain state dict, for every task; the .wts must hold the model's weights in
state_dict order, exactly as the reference writer writes them. hf:// references are fetched from a
hub served on the loopback, and then from the client's cache alone."""

import collections
import os
import subprocess
import sys
import tempfile
import types
import unittest

import torch

torch.set_num_threads(1)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "reference")]
EXPORTER = os.path.join(HERE, "..", "tools", "export_wts.py")

from hub_server import HubServer, commit_of, hub_environment  # noqa: E402
from tensorio import read_wts, write_wts  # noqa: E402
from yolov8 import build  # noqa: E402

# The framework's class for each task's whole model.
MODEL_CLASS = {"det": "DetectionModel", "seg": "SegmentationModel", "pose": "PoseModel", "cls": "ClassificationModel"}


_FRAMEWORK_CLASSES = {}


def as_framework_classes(model, task):
    """Gives every module of model a class of the training framework's module paths, which exist
    only in this process."""
    made = _FRAMEWORK_CLASSES
    for m in model.modules():
        cls = type(m)
        if cls.__module__.startswith("torch."):
            continue
        if cls not in made:
            module_name, name = ("ultralytics.nn.tasks", MODEL_CLASS[task]) if m is model else (
                "ultralytics.nn.modules", cls.__name__)
            parts = module_name.split(".")
            for i in range(1, len(parts) + 1):  # pickle imports the module, parents first
                sys.modules.setdefault(".".join(parts[:i]), types.ModuleType(".".join(parts[:i])))
            module = sys.modules[module_name]
            fake = type(name, (cls,), {"__module__": module_name, "__qualname__": name})
            setattr(module, name, fake)
            made[cls] = fake
        m.__class__ = made[cls]
    return model


class Exploit:
    """Would run a command when unpickled by a plain unpickler."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def expected_blobs(state):
    return [(k, v.float().numpy()) for k, v in state.items() if not k.endswith("num_batches_tracked")]


class ExporterCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_exporter(self, checkpoint, out, env=None):
        # A fresh interpreter: the framework's classes do not exist there.
        return subprocess.run([sys.executable, EXPORTER, checkpoint, out], capture_output=True, text=True, env=env)

    def export(self, checkpoint, env=None):
        out = os.path.join(self.dir, "out.wts")
        run = self.run_exporter(checkpoint, out, env)
        self.assertEqual(run.returncode, 0, run.stderr)
        return out

    def assert_refused(self, source, message, env=None):
        out = os.path.join(self.dir, "refused.wts")
        run = self.run_exporter(source, out, env)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(f"cannot fetch {source}: {message}", run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        self.assertFalse(os.path.exists(out))

    def assert_same_file(self, got, blobs):
        want = os.path.join(self.dir, "want.wts")
        write_wts(want, blobs)
        with open(got, "rb") as a, open(want, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the .wts differs from the reference writer's")


class ExportWts(ExporterCase):
    def test_full_checkpoint_of_every_task(self):
        for task in ("det", "seg", "pose", "cls"):
            with self.subTest(task=task):
                torch.manual_seed(1)
                model = build(task, "n")
                for m in model.modules():  # running statistics away from their defaults
                    if isinstance(m, torch.nn.BatchNorm2d):
                        m.running_mean.normal_()
                        m.running_var.uniform_(0.5, 2)
                state = model.state_dict()
                marker = os.path.join(self.dir, "exploited")
                checkpoint = {
                    "epoch": -1, "best_fitness": None, "ema": None, "updates": None, "optimizer": None,
                    "model": as_framework_classes(model, task).half(),
                    "train_args": {"task": task, "hook": Exploit(marker)},
                }
                path = os.path.join(self.dir, task + ".pt")
                torch.save(checkpoint, path)
                out = self.export(path)
                self.assertFalse(os.path.exists(marker), "the checkpoint ran a command")
                self.assert_same_file(out, expected_blobs({k: v.half() for k, v in state.items()}))
                self.assertGreater(len(read_wts(out)), 50)

    def test_ema_is_preferred_and_plain_state_dicts_export(self):
        torch.manual_seed(2)
        model, ema = build("det", "n"), build("det", "n")
        path = os.path.join(self.dir, "ema.pt")
        torch.save({"model": as_framework_classes(model, "det"), "ema": as_framework_classes(ema, "det")}, path)
        self.assert_same_file(self.export(path), expected_blobs(ema.state_dict()))
        for name, saved in (("plain", ema.state_dict()), ("wrapped", {"model": ema.state_dict()})):
            with self.subTest(layout=name):
                path = os.path.join(self.dir, name + ".pt")
                torch.save(saved, path)
                self.assert_same_file(self.export(path), expected_blobs(ema.state_dict()))

    def test_refused_files_name_themselves(self):
        not_pt = os.path.join(self.dir, "not.pt")
        with open(not_pt, "w") as f:
            f.write("not a checkpoint")
        empty = os.path.join(self.dir, "empty.pt")
        torch.save({"epoch": 3}, empty)
        for path, message in ((not_pt, "cannot read checkpoint"), (empty, "holds no model"),
                              (os.path.join(self.dir, "missing.pt"), "cannot read checkpoint")):
            with self.subTest(path=path):
                run = self.run_exporter(path, os.path.join(self.dir, "o.wts"))
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)
                self.assertIn(path, run.stderr)


class HubReferences(ExporterCase):
    """A hub holding owner/repo with a det-n state dict at main and another one at revision v1."""

    @classmethod
    def setUpClass(cls):
        try:
            import huggingface_hub  # noqa: F401
        except ImportError:
            venv = os.path.normpath(os.path.join(HERE, "..", ".venv", "bin", "python3"))
            raise AssertionError(f"huggingface_hub is not importable by {sys.executable}: run scripts/install-deps "
                                 f"and configure afresh (or with -DKORVANE_PYTHON={venv})") from None

    def setUp(self):
        super().setUp()
        self.hub_root = os.path.join(self.dir, "hub")
        self.cache = os.path.join(self.dir, "cache")
        self.checkpoints = {}
        for seed, revision, path in ((3, "main", "weights/det.pt"), (4, "v1", "sub/dir/det.pt")):
            torch.manual_seed(seed)
            file = os.path.join(self.hub_root, "owner", "repo", revision, path)
            os.makedirs(os.path.dirname(file))
            torch.save(build("det", "n").state_dict(), file)
            self.checkpoints[revision] = file

    def exported_bytes(self, source, env):
        with open(self.export(source, env), "rb") as f:
            return f.read()

    def test_a_hub_file_exports_as_the_local_file_then_from_the_cache_alone(self):
        local = {revision: self.exported_bytes(file, None) for revision, file in self.checkpoints.items()}
        self.assertNotEqual(local["main"], local["v1"])
        references = {"main": "hf://owner/repo/weights/det.pt", "v1": "hf://owner/repo@v1/sub/dir/det.pt"}
        with HubServer(self.hub_root) as hub:
            env = hub_environment(hub.endpoint, self.cache)
            for revision, reference in references.items():
                with self.subTest(reference=reference):
                    self.assertEqual(self.exported_bytes(reference, env), local[revision])
        snapshot = os.path.join(self.cache, "models--owner--repo", "snapshots", commit_of("main"), "weights", "det.pt")
        self.assertTrue(os.path.isfile(snapshot), "not downloaded into HF_HUB_CACHE")
        env["HF_HUB_OFFLINE"] = "1"
        for revision, reference in references.items():
            with self.subTest(reference=reference, offline=True):
                self.assertEqual(self.exported_bytes(reference, env), local[revision])
        self.assert_refused("hf://owner/repo/weights/other.pt", "not in the local cache", env)

    def test_unfetchable_references_name_themselves_and_the_reason(self):
        cases = (
            ("hf://owner/none/weights/det.pt", "no repository owner/none"),
            ("hf://owner/licensed/det.pt", "owner/licensed is a gated repository"),
            ("hf://owner/repo/weights/absent.pt", "no file 'weights/absent.pt' in owner/repo"),
            ("hf://owner/repo@v9/weights/det.pt", "no revision 'v9' in owner/repo"),
            ("hf://owner/repo@v1/weights/det.pt", "no file 'weights/det.pt' in owner/repo at revision 'v1'"),
            ("hf://owner/det.pt", "expected hf://owner/repo/file.pt"),
            ("hf://owner/repo@/det.pt", "expected hf://owner/repo/file.pt"),
            ("hf://owner//det.pt", "expected hf://owner/repo/file.pt"),
        )
        os.makedirs(os.path.join(self.hub_root, "owner", "licensed", "main"))
        open(os.path.join(self.hub_root, "owner", "licensed", "gated"), "w").close()
        with HubServer(self.hub_root) as hub:
            env = hub_environment(hub.endpoint, self.cache)
            for reference, message in cases:
                with self.subTest(reference=reference):
                    self.assert_refused(reference, message, env)

    def test_a_missing_client_is_a_clear_error(self):
        shadow = os.path.join(self.dir, "shadow", "huggingface_hub")
        os.makedirs(shadow)
        with open(os.path.join(shadow, "__init__.py"), "w") as f:
            f.write("raise ImportError('not here')\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(shadow))
        self.assert_refused("hf://owner/repo/weights/det.pt", "huggingface_hub is not installed", env)
        self.assertTrue(os.path.getsize(self.export(self.checkpoints["main"], env)) > 0, "local files need no client")


if __name__ == "__main__":
    unittest.main()
