#!/usr/bin/python3
"""Checks of the reference models, decode, input preparation, file formats and generator."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import decode as dec  # noqa: E402
from blocks import get_depth, get_width  # noqa: E402
from calibrate import generate  # noqa: E402
from gen_weights import synthetic_image  # noqa: E402
from preprocess import center_crop_resize, letterbox, letterbox_matrix  # noqa: E402
from tensorio import read_tensor, read_wts, write_tensor, write_wts  # noqa: E402
from yolov8 import build  # noqa: E402

torch.set_num_threads(2)


def head_of(model):
    return model.model[-1]


def forward_shapes(task, size="n", nc=None):
    model = build(task, size, nc).eval()
    side = 224 if task == "cls" else 640
    with torch.no_grad():
        out = model(torch.zeros(1, 3, side, side))
    return model, out


class Scaling(unittest.TestCase):
    def test_width_and_depth_tables(self):
        widths = [((64, 0.25, 1024), 16), ((1024, 1.25, 640), 640), ((1024, 0.75, 576), 576),
                  ((512, 0.75, 576), 384), ((100, 0.25, 1024), 32), ((768, 1.25, 640), 640)]
        for args, expected in widths:
            with self.subTest(get_width=args):
                self.assertEqual(get_width(*args), expected)
        depths = [((1, 0.33), 1), ((3, 0.33), 1), ((6, 0.33), 2), ((3, 0.67), 2), ((6, 0.67), 4),
                  ((5, 0.5), 2), ((3, 0.5), 2), ((2, 0.1), 1)]
        for args, expected in depths:
            with self.subTest(get_depth=args):
                self.assertEqual(get_depth(*args), expected)


class Networks(unittest.TestCase):
    def test_head_widths(self):
        # (task, size, classes) -> box branch width, class branch width of scale 0
        cases = [("det", "n", 80, 64, 80), ("det", "x", 80, 80, 320), ("det", "n", 20, 64, 64),
                 ("det-p6", "x", 80, 80, 320), ("det-p2", "x", 80, 64, 160),
                 ("det-p2", "s", 80, 64, 80),  # max(w(128), min(nc, 100)), not w(128) = 64
                 ("det-p2", "n", 80, 64, 80), ("det-p2", "m", 80, 64, 96), ("pose", "n", 1, 64, 64)]
        for task, size, nc, box, cls in cases:
            with self.subTest(task=task, size=size, classes=nc):
                head = head_of(build(task, size, nc))
                self.assertEqual(head.cv2[0][0].conv.out_channels, box)
                self.assertEqual(head.cv3[0][0].conv.out_channels, cls)
                self.assertEqual(head.cv3[0][2].out_channels, nc)

    def test_extra_branch_widths(self):
        for size, mask, proto, keypoint in [("n", 32, 64, 51), ("s", 32, 128, 51), ("m", 48, 192, 51),
                                            ("l", 64, 256, 64), ("x", 80, 320, 80)]:
            with self.subTest(size=size):
                seg = head_of(build("seg", size))
                self.assertEqual(seg.cv4[0][0].conv.out_channels, mask)
                self.assertEqual(seg.proto.cv1.conv.out_channels, proto)
                self.assertEqual(seg.proto.cv3.conv.out_channels, 32)
                pose = head_of(build("pose", size))
                self.assertEqual(pose.cv4[0][0].conv.out_channels, keypoint)
                self.assertEqual(pose.cv4[0][2].out_channels, 51)

    def test_p6_middle_widths(self):
        for size, width in [("m", 576), ("l", 512)]:
            with self.subTest(size=size):
                layers = build("det-p6", size).model
                convs = [layers[7], layers[8].cv2, layers[9], layers[10].cv2, layers[11].cv2]
                self.assertEqual([c.conv.out_channels for c in convs], [width] * 5)

    def test_output_shapes(self):
        cases = [("det", None, [(84, 80, 80), (84, 40, 40), (84, 20, 20)]),
                 ("det-p6", None, [(84, 80, 80), (84, 40, 40), (84, 20, 20), (84, 10, 10)]),
                 ("det-p2", None, [(84, 160, 160), (84, 80, 80), (84, 40, 40), (84, 20, 20)]),
                 ("pose", 80, [(135, 80, 80), (135, 40, 40), (135, 20, 20)]),
                 ("pose-p6", 1, [(56, 80, 80), (56, 40, 40), (56, 20, 20), (56, 10, 10)])]
        for task, nc, shapes in cases:
            with self.subTest(task=task, classes=nc):
                _, heads = forward_shapes(task, nc=nc)
                self.assertEqual([tuple(h.shape[1:]) for h in heads], shapes)
        _, (heads, proto) = forward_shapes("seg")
        self.assertEqual([tuple(h.shape[1:]) for h in heads], [(116, 80, 80), (116, 40, 40), (116, 20, 20)])
        self.assertEqual(tuple(proto.shape), (1, 32, 160, 160))

    def test_classifier_pools_the_unpadded_map(self):
        model = build("cls", "n")
        seen = {}
        model.model[9].pool.register_forward_hook(lambda m, i, o: seen.update(pooled=i[0].shape))
        with torch.no_grad():
            scores = model(torch.zeros(1, 3, 224, 224))
        self.assertEqual(tuple(seen["pooled"]), (1, 1280, 7, 7))
        self.assertEqual(tuple(scores.shape), (1, 1000))
        self.assertEqual(build("cls", "x").model[8].cv2.conv.out_channels, 1280)
        self.assertEqual(build("cls", "m").model[8].cv2.conv.out_channels, 768)

    def test_weight_names(self):
        names = set(build("seg", "n").state_dict())
        for name in ["model.0.conv.weight", "model.0.bn.running_var", "model.2.m.0.cv1.conv.weight",
                     "model.9.cv2.bn.bias", "model.22.cv2.0.2.bias", "model.22.cv3.2.2.weight",
                     "model.22.dfl.conv.weight", "model.22.cv4.1.0.bn.weight", "model.22.cv4.2.2.bias",
                     "model.22.proto.cv1.conv.weight", "model.22.proto.upsample.weight",
                     "model.22.proto.upsample.bias", "model.22.proto.cv3.bn.running_mean"]:
            self.assertIn(name, names)
        p6 = set(build("pose-p6", "n").state_dict())
        for name in ["model.14.m.0.cv2.conv.weight", "model.30.dfl.conv.weight", "model.30.cv4.3.2.bias",
                     "model.30.cv3.0.2.bias"]:
            self.assertIn(name, p6)
        self.assertIn("model.28.dfl.conv.weight", build("det-p2", "n").state_dict())
        cls = set(build("cls", "n").state_dict())
        self.assertTrue({"model.9.conv.conv.weight", "model.9.conv.bn.weight", "model.9.linear.weight",
                         "model.9.linear.bias"} <= cls)

    def test_shortcuts(self):
        layers = build("det", "l").model
        for i in (2, 4, 6, 8):
            self.assertTrue(all(b.add for b in layers[i].m), i)
        for i in (12, 15, 18, 21):
            self.assertFalse(any(b.add for b in layers[i].m), i)
        self.assertEqual([len(layers[i].m) for i in (2, 4, 6, 8, 12)], [3, 6, 6, 3, 3])


def head_tensor(nc, h, w, kind="det", fill=-20.0):
    rows = 4 + nc + (32 if kind == "seg" else 0) + (51 if kind == "pose" else 0)
    t = np.zeros((rows, h, w), dtype=np.float32)
    t[:4] = 2.0
    t[4:4 + nc] = fill
    return t


def logit(p):
    return np.float32(np.log(np.float64(p) / (1 - np.float64(p))))


class Decode(unittest.TestCase):
    def test_box_class_and_threshold(self):
        t = head_tensor(3, 2, 4)
        t[:4, 0, 0] = [0.5, 1.0, 2.0, 3.0]
        t[4 + 1, 0, 0] = 3.0
        t[4 + 2, 0, 0] = 3.0  # a tie keeps the lower class
        t[4 + 0, 1, 2] = logit(0.05)  # below 0.1: dropped
        rec = dec.decode_scale(t, 8, 3, "det", 0)
        self.assertEqual(rec.shape, (1, dec.RECORD_FLOATS))
        np.testing.assert_array_equal(rec[0, :4], [0.0, -4.0, 20.0, 28.0])
        self.assertEqual(rec[0, dec.CLASS], 1)
        self.assertEqual(rec[0, dec.CLASS2], 2)
        self.assertAlmostEqual(float(rec[0, dec.CONF]), 1 / (1 + np.exp(-3.0)), places=6)

    def test_threshold_edge(self):
        # consecutive float logits on either side of the 0.1 test
        logits = np.float32(-2.1972246) + np.arange(-64, 64, dtype=np.float32) * np.float32(2.4e-7)
        first = int(np.argmax(dec.sigmoid32(logits).astype(np.float64) >= 0.1))
        self.assertGreater(first, 0)
        t = head_tensor(1, 1, 3)
        t[4, 0, :] = [logits[first], logits[first - 1], 0.0]
        rec = dec.decode_scale(t, 32, 1, "det", 2)
        self.assertEqual(rec[:, dec.CELL].tolist(), [0, 2])
        self.assertTrue((rec[:, dec.SCALE] == 2).all())

    def test_segmentation_copies_coefficients(self):
        t = head_tensor(2, 1, 2, "seg")
        t[4, 0, 1] = 5.0
        t[6:38, 0, 1] = np.arange(32)
        rec = dec.decode_scale(t, 16, 2, "seg", 0)
        np.testing.assert_array_equal(rec[0, dec.MASK:dec.MASK + 32], np.arange(32))

    def test_keypoints_inside_rule(self):
        t = head_tensor(1, 2, 2, "pose")
        t[4, 1, 1] = 5.0
        t[:4, 1, 1] = [1.5, 1.5, 0.5, 0.5]  # box (0, 0) .. (16, 16) at stride 8
        k = 5
        # point 0 on the right edge, point 1 a little outside it, point 2 inside
        t[k + 0, 1, 1], t[k + 1, 1, 1], t[k + 2, 1, 1] = 0.5, 0.0, 0.0
        t[k + 3, 1, 1], t[k + 4, 1, 1], t[k + 5, 1, 1] = 0.5001, 0.0, 0.0
        t[k + 6, 1, 1], t[k + 7, 1, 1], t[k + 8, 1, 1] = -0.25, -0.25, 2.0
        t[k + 9:k + 51, 1, 1] = 20.0  # far outside
        rec = dec.decode_scale(t, 8, 1, "pose", 0)
        np.testing.assert_array_equal(rec[0, :4], [0, 0, 16, 16])
        kp = rec[0, dec.KEYPOINTS:dec.KEYPOINTS + 51].reshape(17, 3)
        np.testing.assert_allclose(kp[0], [16.0, 8.0, 0.5])
        np.testing.assert_array_equal(kp[1], [-1, -1, -1])
        np.testing.assert_allclose(kp[2], [4.0, 4.0, 1 / (1 + np.exp(-2.0))], rtol=1e-6)
        self.assertTrue((kp[3:] == -1).all())
        raw = rec[0, dec.RAW_KEYPOINTS:dec.RAW_KEYPOINTS + 51].reshape(17, 3)
        self.assertGreater(raw[1, 0], 16.0)


class Letterbox(unittest.TestCase):
    def test_landscape_geometry(self):
        a, bx, by = letterbox_matrix(1280, 720, 640, 640)
        self.assertEqual((float(a), float(bx), float(by)), (2.0, 0.0, -280.0))
        img = np.zeros((720, 1280, 3), dtype=np.uint8)
        img[:, :] = (10, 20, 30)
        out = letterbox(img)
        grey = np.float32(128) / np.float32(255)
        self.assertTrue((out[:, :140] == grey).all() and (out[:, 500:] == grey).all())
        inner = out[:, 141:499, :639]
        np.testing.assert_allclose(inner[0], 30 / 255, rtol=1e-6)
        np.testing.assert_allclose(inner[2], 10 / 255, rtol=1e-6)

    def test_portrait_bands_are_columns(self):
        out = letterbox(np.full((1280, 720, 3), 255, dtype=np.uint8))
        grey = np.float32(128) / np.float32(255)
        self.assertTrue((out[:, :, :140] == grey).all() and (out[:, :, 500:] == grey).all())
        np.testing.assert_allclose(out[:, :639, 141:499], 1.0, rtol=1e-6)

    def test_odd_leftover_samples_on_source_lines(self):
        # 3 lines left over: shifted by 1.5, every sample falls on a source line (and halfway to
        # the next one across), with one grey line before the image and two after.
        rng = np.random.default_rng(2)
        grey = np.float32(128) / np.float32(255)
        for rows in (True, False):
            img = rng.integers(0, 256, size=(637, 640, 3) if rows else (640, 637, 3), dtype=np.uint8)
            out = letterbox(img)
            src = img.astype(np.float64) if rows else img.transpose(1, 0, 2).astype(np.float64)
            got = out if rows else out.transpose(0, 2, 1)
            nxt = np.concatenate([src[:, 1:], np.full_like(src[:, :1], 128)], axis=1)
            want = ((src + nxt) / 2)[:, :, ::-1].transpose(2, 0, 1) / 255
            np.testing.assert_allclose(got[:, 1:638, :], want, rtol=1e-6)
            self.assertTrue((got[:, [0, 638, 639], :] == grey).all())

    def test_same_size_samples_between_pixels(self):
        rng = np.random.default_rng(1)
        img = rng.integers(0, 256, size=(640, 640, 3), dtype=np.uint8)
        out = letterbox(img)
        mean = img[:2, :2].astype(np.float64).mean(axis=(0, 1))
        np.testing.assert_allclose(out[:, 0, 0], mean[::-1] / 255, rtol=1e-5)
        last = (img[0, 639].astype(np.float64) + img[1, 639]) / 4 + 64
        np.testing.assert_allclose(out[:, 0, 639], last[::-1] / 255, rtol=1e-5)


class ClassifierInput(unittest.TestCase):
    def test_centre_crop(self):
        img = np.zeros((480, 640, 3), dtype=np.uint8)
        img[:, :, 0] = (np.arange(640) % 251)[None, :]
        img[:, :, 2] = (np.arange(480) % 251)[:, None]
        out = center_crop_resize(img, 480)  # same size: the resize keeps every pixel
        np.testing.assert_allclose(out[2] * 255, img[:, 80:560, 0], atol=1e-3)
        np.testing.assert_allclose(out[0, :, 0] * 255, np.arange(480) % 251, atol=1e-3)
        odd = center_crop_resize(np.zeros((225, 224, 3), dtype=np.uint8), 224)
        self.assertEqual(odd.shape, (3, 224, 224))


class Files(unittest.TestCase):
    def test_wts_tokens(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "w.wts")
            special = np.array([1.0, -1.0, 0.0, -0.0, np.inf, np.nan], dtype=np.float32)
            write_wts(path, [("a", special), ("empty", np.zeros(0))])
            lines = open(path).read().split("\n")
            self.assertEqual(lines[:3], ["2", "a 6 3f800000 bf800000 00000000 80000000 7f800000 7fc00000",
                                         "empty 0"])
            back = read_wts(path)
            self.assertEqual(back["a"].view(np.uint32).tolist(), special.view(np.uint32).tolist())
            self.assertEqual(back["empty"].size, 0)
            with open(path, "w") as f:
                f.write("3\na 1 3f800000\nb 0\na 2\n40000000 c0000000\n")
            self.assertEqual(read_wts(path)["a"].tolist(), [2.0, -2.0])

    def test_tensor_round_trip(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.bin")
            arr = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
            write_tensor(path, arr)
            raw = open(path, "rb").read()
            self.assertEqual(raw[:4], b"KVRT")
            self.assertEqual(np.frombuffer(raw[4:20], dtype="<i4").tolist(), [3, 2, 3, 4])
            np.testing.assert_array_equal(read_tensor(path), arr)


class Generator(unittest.TestCase):
    def test_batch_norm_statistics_normalise(self):
        model = build("det", "n")
        batch = torch.rand(2, 3, 640, 640)
        generate(model, batch, 3)
        bn = model.model[4].m[0].cv2.bn
        seen = {}
        bn.register_forward_hook(lambda m, i, o: seen.update(out=o))
        with torch.no_grad():
            model(batch)
        out = seen["out"].transpose(0, 1).flatten(1)
        np.testing.assert_allclose(out.mean(1).numpy(), bn.bias.detach().numpy(), atol=1e-3)
        np.testing.assert_allclose(out.std(1).numpy(), bn.weight.detach().numpy(), rtol=1e-2)
        self.assertTrue((bn.weight > 0.5).all() and (bn.weight < 1.5).all())

    def test_end_to_end(self):
        with tempfile.TemporaryDirectory() as d:
            wts, ref = os.path.join(d, "p.wts"), os.path.join(d, "ref")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_weights.py"), "--task", "pose", "--size", "n",
                            "--out", wts, "--ref-out", ref, "--seed", "5"], check=True, stdout=subprocess.DEVNULL)
            weights = read_wts(wts)
            model = build("pose", "n", 1)
            expected = {k: v.shape for k, v in model.state_dict().items() if not k.endswith("num_batches_tracked")}
            self.assertEqual({k: v.size for k, v in weights.items()}, {k: int(np.prod(s)) for k, s in expected.items()})
            np.testing.assert_array_equal(weights["model.22.dfl.conv.weight"], np.arange(16))
            self.assertEqual(weights["model.22.cv3.0.2.bias"].size, 1)
            self.assertTrue((weights["model.5.bn.running_var"] > 0).all())

            manifest = json.load(open(os.path.join(ref, "manifest.json")))
            img = manifest["images"][0]
            self.assertEqual(manifest["strides"], [8, 16, 32])
            self.assertTrue(100 <= img["passing"] <= 800, img["passing"])
            self.assertGreater(img["over_half"], 0)
            rec = read_tensor(os.path.join(ref, img["candidates"]))
            self.assertEqual(rec.shape, (img["records"], dec.RECORD_FLOATS))
            self.assertTrue((rec[:, dec.CONF] >= 0.1 - manifest["margin"]).all())

            # the written weights reproduce the written heads
            model.load_state_dict({k: torch.from_numpy(v.reshape(expected[k])) for k, v in weights.items()},
                                  strict=False)
            x = read_tensor(os.path.join(ref, img["input"]))
            with torch.no_grad():
                heads = model.eval()(torch.from_numpy(x)[None])
            for s, h in enumerate(heads):
                np.testing.assert_allclose(h[0].numpy(), read_tensor(os.path.join(ref, img["heads"][s])),
                                           rtol=1e-5, atol=1e-5)
            again = dec.decode([read_tensor(os.path.join(ref, p)) for p in img["heads"]], [8, 16, 32], 1, "pose",
                               0.1 - manifest["margin"])
            np.testing.assert_array_equal(again, rec)


class WtsReference(unittest.TestCase):
    """wts_reference.py on weights that gen_weights.py wrote: the same outputs, from the file."""

    def run_script(self, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, "wts_reference.py"), *args],
                              capture_output=True, text=True)

    def test_reproduces_the_generator_with_the_class_count_of_the_weights(self):
        with tempfile.TemporaryDirectory() as d:
            img = os.path.join(d, "img.png")
            Image.fromarray(synthetic_image(4)[:, :, ::-1]).save(img)
            wts, gen, again = (os.path.join(d, n) for n in ("w.wts", "gen", "again"))
            subprocess.run([sys.executable, os.path.join(HERE, "gen_weights.py"), "--task", "det", "--size", "n",
                            "--classes", "3", "--out", wts, "--images", img, "--ref-out", gen], check=True,
                           stdout=subprocess.DEVNULL)
            done = self.run_script("--task", "det", "--size", "n", "--weights", wts, "--images", img,
                                   "--ref-out", again)
            self.assertEqual(done.returncode, 0, done.stderr)
            manifests = []
            for ref in (again, gen):
                with open(os.path.join(ref, "manifest.json")) as f:
                    manifests.append(json.load(f))
            self.assertEqual(manifests[0]["classes"], 3)
            entry = manifests[0]["images"][0]
            self.assertGreater(entry["records"], 0)
            self.assertEqual(entry, manifests[1]["images"][0])
            for name in [entry["input"], entry["candidates"], *entry["heads"]]:
                np.testing.assert_array_equal(read_tensor(os.path.join(again, name)),
                                              read_tensor(os.path.join(gen, name)), err_msg=name)

    def test_names_what_the_weights_lack(self):
        model = build("det", "n", 2)
        blobs = {k: v.numpy() for k, v in model.state_dict().items() if not k.endswith("num_batches_tracked")}
        short = dict(blobs, **{"model.4.cv1.conv.weight": blobs["model.4.cv1.conv.weight"].reshape(-1)[:-1]})
        cases = [  # (weights, task, message)
            ({k: v for k, v in blobs.items() if k != "model.21.m.0.cv2.bn.running_var"}, "det",
             "has no weight model.21.m.0.cv2.bn.running_var (128 values expected)"),
            (short, "det", "weight model.4.cv1.conv.weight has 4095 values, expected 4096 (64, 64, 1, 1)"),
            (dict(blobs, extra=np.zeros(1)), "det", "has 1 weights the network does not have, first extra"),
            (blobs, "cls", "is no cls network: 0 weights named model.9.linear.bias, expected 1"),
        ]
        with tempfile.TemporaryDirectory() as d:
            img = os.path.join(d, "img.png")
            Image.fromarray(synthetic_image(1)).save(img)
            for i, (weights, task, message) in enumerate(cases):
                with self.subTest(message=message):
                    wts = os.path.join(d, f"{i}.wts")
                    write_wts(wts, weights.items())
                    done = self.run_script("--task", task, "--size", "n", "--weights", wts, "--images", img,
                                           "--ref-out", os.path.join(d, "ref"))
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(f"{wts}", done.stderr)
                    self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
