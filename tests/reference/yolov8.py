"""YOLOv8 networks of every task and scale variant, as layer tables.

Each table row is (inputs, module): inputs -1 is the previous layer, an int
or a list of ints names earlier layers. Row i is "model.<i>" in the weight
names. build() returns a Net whose forward gives:
  det, det-p6, det-p2, pose, pose-p6: list of per-scale head tensors (B, C, H, W)
  seg: (that list, proto (B, 32, 160, 160))
  cls: raw class scores (B, nc)
"""

from functools import partial

from torch import nn

from blocks import C2, SPPF, C2f, Concat, Conv, Upsample, get_depth, get_width
from heads import Classify, Detect, Pose, Segment

# size letter -> (depth multiple, width multiple, channel cap)
SIZES = {
    "n": (0.33, 0.25, 1024),
    "s": (0.33, 0.50, 1024),
    "m": (0.67, 0.75, 576),
    "l": (1.00, 1.00, 512),
    "x": (1.00, 1.25, 640),
}
CLS_MAX_CHANNELS = 1280

TASKS = ("det", "det-p6", "det-p2", "cls", "seg", "pose", "pose-p6")
DEFAULT_CLASSES = {"cls": 1000, "pose": 1, "pose-p6": 1}
INPUT_SIZE = {"cls": 224}


def default_classes(task):
    return DEFAULT_CLASSES.get(task, 80)


def input_size(task):
    return INPUT_SIZE.get(task, 640)


class Net(nn.Module):
    def __init__(self, table):
        super().__init__()
        self.froms = [f for f, _ in table]
        self.model = nn.ModuleList(m for _, m in table)

    def forward(self, x):
        y = []
        for f, m in zip(self.froms, self.model):
            if f == -1:
                x = m(y[-1] if y else x)
            elif isinstance(f, int):
                x = m(y[f])
            else:
                x = m([y[j] for j in f])
            y.append(x)
        return x


def stem(w, d):
    """Layers 0-6, shared by every variant."""
    return [
        (-1, Conv(3, w(64), 3, 2)),
        (-1, Conv(w(64), w(128), 3, 2)),
        (-1, C2f(w(128), w(128), d(3), True)),
        (-1, Conv(w(128), w(256), 3, 2)),
        (-1, C2f(w(256), w(256), d(6), True)),
        (-1, Conv(w(256), w(512), 3, 2)),
        (-1, C2f(w(512), w(512), d(6), True)),
    ]


def backbone(w, d):
    """Layers 0-9 of the stride-32 networks."""
    return stem(w, d) + [
        (-1, Conv(w(512), w(1024), 3, 2)),
        (-1, C2f(w(1024), w(1024), d(3), True)),
        (-1, SPPF(w(1024), w(1024), 5)),
    ]


def down(w, c_in, c_mid, c_out, block, d, skip):
    """Stride-2 conv, concatenation with an earlier layer, cross-stage block."""
    return [(-1, Conv(w(c_in), w(c_in), 3, 2)), ([-1, skip], Concat()),
            (-1, block(w(c_in) + w(c_mid), w(c_out), d(3), False))]


def up(w, c_in, c_skip, c_out, block, d, skip):
    """Nearest x2, concatenation with an earlier layer, cross-stage block."""
    return [(-1, Upsample()), ([-1, skip], Concat()),
            (-1, block(w(c_in) + w(c_skip), w(c_out), d(3), False))]


def neck_p5(w, d):
    """Layers 10-21; outputs at 15 (stride 8), 18 (16), 21 (32)."""
    return (up(w, 1024, 512, 512, C2f, d, 6) + up(w, 512, 256, 256, C2f, d, 4)
            + down(w, 256, 512, 512, C2f, d, 12) + down(w, 512, 1024, 1024, C2f, d, 9))


def layers_p6(w, d):
    """Layers 0-29 of the stride-64 networks; outputs at 20, 23, 26, 29."""
    return stem(w, d) + [
        (-1, Conv(w(512), w(768), 3, 2)),
        (-1, C2f(w(768), w(768), d(3), True)),
        (-1, Conv(w(768), w(1024), 3, 2)),
        (-1, C2f(w(1024), w(1024), d(3), True)),
        (-1, SPPF(w(1024), w(1024), 5)),
    ] + (up(w, 1024, 768, 768, C2, d, 8) + up(w, 768, 512, 512, C2, d, 6)
         + up(w, 512, 256, 256, C2, d, 4) + down(w, 256, 512, 512, C2, d, 17)
         + down(w, 512, 768, 768, C2, d, 14) + down(w, 768, 1024, 1024, C2, d, 11))


def layers_p2(w, d):
    """Layers 0-27 of the stride-4 network; outputs at 18, 21, 24, 27."""
    return backbone(w, d) + (
        up(w, 1024, 512, 512, C2f, d, 6) + up(w, 512, 256, 256, C2f, d, 4)
        + up(w, 256, 128, 128, C2f, d, 2) + down(w, 128, 256, 256, C2f, d, 15)
        + down(w, 256, 512, 512, C2f, d, 12) + down(w, 512, 1024, 1024, C2f, d, 9))


HEAD_INPUTS = {"p5": [15, 18, 21], "p6": [20, 23, 26, 29], "p2": [18, 21, 24, 27]}
STRIDES = {"p5": [8, 16, 32], "p6": [8, 16, 32, 64], "p2": [4, 8, 16, 32]}
LAYERS = {"p5": lambda w, d: backbone(w, d) + neck_p5(w, d), "p6": layers_p6, "p2": layers_p2}


def scales_of(task):
    return {"det-p6": "p6", "pose-p6": "p6", "det-p2": "p2"}.get(task, "p5")


def strides_of(task):
    return STRIDES[scales_of(task)]


def build(task, size, nc=None):
    if task not in TASKS:
        raise ValueError(f"unknown task '{task}', expected one of {', '.join(TASKS)}")
    if size not in SIZES:
        raise ValueError(f"unknown size '{size}', expected one of {', '.join(SIZES)}")
    nc = default_classes(task) if nc is None else nc
    gd, gw, max_channels = SIZES[size]
    if task == "cls":
        max_channels = CLS_MAX_CHANNELS
    w = partial(get_width, gw=gw, max_channels=max_channels)
    d = partial(get_depth, gd=gd)
    if task == "cls":
        return Net(stem(w, d) + [(-1, Conv(w(512), w(1024), 3, 2)),
                                 (-1, C2f(w(1024), w(1024), d(3), True)),
                                 (-1, Classify(w(1024), nc))])
    scales = scales_of(task)
    table = LAYERS[scales](w, d)
    inputs = HEAD_INPUTS[scales]
    ch = [table[i][1].cv2.conv.out_channels for i in inputs]
    if task == "seg":
        head = Segment(nc, w(256), ch)
    elif task.startswith("pose"):
        head = Pose(nc, ch)
    else:
        head = Detect(nc, ch)
    return Net(table + [(inputs, head)])
