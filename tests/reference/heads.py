"""Output heads: detection (with mask or keypoint branches) and classification."""

import torch
from torch import nn

from blocks import DFL, REG_MAX, Conv, Proto

NUM_MASKS = 32
NUM_KEYPOINTS = 17


def branch(c1, c_, c_out):
    """Two 3x3 convolution blocks, then a 1x1 convolution with its own bias."""
    return nn.Sequential(Conv(c1, c_, 3), Conv(c_, c_, 3), nn.Conv2d(c_, c_out, 1))


class Detect(nn.Module):
    """Per scale: box branch cv2 (64 DFL logits), class branch cv3 (nc logits).

    forward returns, per scale, the (B, 4 + nc + extra, H, W) tensor whose
    (C, H * W) view the output layer receives: box side distances in grid units, class logits, then the
    rows of extra_branches (mask coefficients or keypoints).
    """

    def __init__(self, nc, ch):
        super().__init__()
        self.nc = nc
        c2 = max(16, ch[0] // 4, REG_MAX * 4)
        c3 = max(ch[0], min(nc, 100))
        self.cv2 = nn.ModuleList(branch(c, c2, 4 * REG_MAX) for c in ch)
        self.cv3 = nn.ModuleList(branch(c, c3, nc) for c in ch)
        self.dfl = DFL()

    def extra(self, i, x):
        return None

    def forward(self, xs):
        heads = []
        for i, x in enumerate(xs):
            b, _, h, w = x.shape
            rows = [self.dfl(self.cv2[i](x).flatten(2)).view(b, 4, h, w), self.cv3[i](x)]
            more = self.extra(i, x)
            if more is not None:
                rows.append(more)
            heads.append(torch.cat(rows, 1))
        return heads


class Segment(Detect):
    """Adds 32 mask coefficients per cell (cv4) and the prototype branch."""

    def __init__(self, nc, npr, ch):
        super().__init__(nc, ch)
        c4 = max(ch[0] // 4, NUM_MASKS)
        self.cv4 = nn.ModuleList(branch(c, c4, NUM_MASKS) for c in ch)
        self.proto = Proto(ch[0], npr, NUM_MASKS)

    def extra(self, i, x):
        return self.cv4[i](x)

    def forward(self, xs):
        return super().forward(xs), self.proto(xs[0])


class Pose(Detect):
    """Adds 17 keypoints per cell (cv4): x offset, y offset, visibility logit."""

    def __init__(self, nc, ch):
        super().__init__(nc, ch)
        c4 = max(ch[0] // 4, NUM_KEYPOINTS * 3)
        self.cv4 = nn.ModuleList(branch(c, c4, NUM_KEYPOINTS * 3) for c in ch)

    def extra(self, i, x):
        return self.cv4[i](x)


class Classify(nn.Module):
    """1x1 convolution to 1280, global average pool, fully connected; raw scores."""

    def __init__(self, c1, nc):
        super().__init__()
        self.conv = Conv(c1, 1280, 1, 1, 0)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.linear = nn.Linear(1280, nc)

    def forward(self, x):
        return self.linear(self.pool(self.conv(x)).flatten(1))
