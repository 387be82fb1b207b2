"""YOLOv8 building blocks with the module names of the trained models.

Attribute names are chosen so that state_dict keys equal the weight names
the engine builders read from a .wts file ("model.2.m.0.cv1.conv.weight").
"""

import numpy as np
import torch
from torch import nn

BN_EPS = 1e-3
REG_MAX = 16


def get_width(x, gw, max_channels, divisor=8):
    """Channel count scaled by gw, rounded up to the divisor, then capped."""
    scaled = int(np.ceil(np.float32(x) * np.float32(gw) / np.float32(divisor))) * divisor
    return min(scaled, max_channels)


def get_depth(x, gd):
    """Repeat count scaled by gd, ties to even, at least 1."""
    if x == 1:
        return 1
    return max(int(round(float(np.float32(x) * np.float32(gd)))), 1)


class Conv(nn.Module):
    """Convolution without bias, batch norm, SiLU."""

    def __init__(self, c1, c2, k=1, s=1, p=None):
        super().__init__()
        self.conv = nn.Conv2d(c1, c2, k, s, k // 2 if p is None else p, bias=False)
        self.bn = nn.BatchNorm2d(c2, eps=BN_EPS)
        self.act = nn.SiLU()

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class Bottleneck(nn.Module):
    def __init__(self, c1, c2, shortcut):
        super().__init__()
        self.cv1 = Conv(c1, c2, 3)
        self.cv2 = Conv(c2, c2, 3)
        self.add = shortcut and c1 == c2

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.add else y


class C2f(nn.Module):
    """Cross-stage block whose every bottleneck output joins the final concatenation."""

    def __init__(self, c1, c2, n, shortcut):
        super().__init__()
        self.c = int(c2 * 0.5)
        self.cv1 = Conv(c1, 2 * self.c)
        self.cv2 = Conv((2 + n) * self.c, c2)
        self.m = nn.ModuleList(Bottleneck(self.c, self.c, shortcut) for _ in range(n))

    def forward(self, x):
        y = list(self.cv1(x).chunk(2, 1))
        for m in self.m:
            y.append(m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class C2(nn.Module):
    """Cross-stage block whose bottlenecks run in series on the first half."""

    def __init__(self, c1, c2, n, shortcut):
        super().__init__()
        self.c = int(c2 * 0.5)
        self.cv1 = Conv(c1, 2 * self.c)
        self.cv2 = Conv(2 * self.c, c2)
        self.m = nn.Sequential(*(Bottleneck(self.c, self.c, shortcut) for _ in range(n)))

    def forward(self, x):
        a, b = self.cv1(x).chunk(2, 1)
        return self.cv2(torch.cat((self.m(a), b), 1))


class SPPF(nn.Module):
    def __init__(self, c1, c2, k=5):
        super().__init__()
        c_ = c1 // 2
        self.cv1 = Conv(c1, c_)
        self.cv2 = Conv(c_ * 4, c2)
        self.m = nn.MaxPool2d(k, 1, k // 2)

    def forward(self, x):
        y = [self.cv1(x)]
        for _ in range(3):
            y.append(self.m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class Upsample(nn.Upsample):
    def __init__(self):
        super().__init__(scale_factor=2, mode="nearest")


class Concat(nn.Module):
    def forward(self, xs):
        return torch.cat(xs, 1)


class DFL(nn.Module):
    """Expected distance over 16 bins; the 1x1 kernel holds the bin values 0..15."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(REG_MAX, 1, 1, bias=False).requires_grad_(False)
        with torch.no_grad():
            self.conv.weight.copy_(torch.arange(REG_MAX, dtype=torch.float32).view(1, REG_MAX, 1, 1))

    def forward(self, x):
        # x: (B, 4 * 16, G), side-major -> (B, 4, G) distances in grid units
        b, _, g = x.shape
        p = x.view(b, 4, REG_MAX, g).transpose(2, 1).softmax(1)
        return self.conv(p).view(b, 4, g)


class Proto(nn.Module):
    """Prototype masks at twice the stride-8 resolution."""

    def __init__(self, c1, c_, c2=32):
        super().__init__()
        self.cv1 = Conv(c1, c_, 3)
        self.upsample = nn.ConvTranspose2d(c_, c_, 2, 2, 0, bias=True)
        self.cv2 = Conv(c_, c_, 3)
        self.cv3 = Conv(c_, c2)

    def forward(self, x):
        return self.cv3(self.cv2(self.upsample(self.cv1(x))))
