"""Random weights that keep every activation of order one.

Convolutions are drawn at random scaled by 1/sqrt(fan-in), batch-norm
affine parameters near identity; the running statistics then come from the
network's own activations on the inputs (one training-mode pass with a
cumulative average). Finally the heads' last convolutions are rescaled so
that boxes, keypoints and class scores take useful values: a few hundred
cells of a typical image pass the output layer's 0.1 test, some pass 0.5.
"""

import math

import numpy as np
import torch
from torch import nn

from blocks import DFL
from heads import Classify, Detect, Pose, Segment

LOGIT_01 = math.log(0.1 / 0.9)
BOX_LOGIT_STD = 2.0
KEYPOINT_OFFSET_STD = 3.0  # grid cells; boxes reach about 7.5 cells from the centre
VISIBILITY_STD = 2.0
CAP = 2.2
TYPICAL_CANDIDATES = 300  # per image over all scales; CAP times that stays under 1000


def randomize(model, gen):
    fixed = {id(m.conv) for m in model.modules() if isinstance(m, DFL)}  # the bin values 0..15
    for m in model.modules():
        if id(m) in fixed:
            continue
        if isinstance(m, (nn.Conv2d, nn.Linear)):
            fan_in = m.weight[0].numel()
        elif isinstance(m, nn.ConvTranspose2d):
            fan_in = m.in_channels  # stride equals kernel: one tap per input channel
        elif isinstance(m, nn.BatchNorm2d):
            with torch.no_grad():
                m.weight.copy_((1 + 0.1 * torch.randn(m.weight.shape, generator=gen)).clamp(0.5, 1.5))
                m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))
            continue
        else:
            continue
        with torch.no_grad():
            m.weight.copy_(torch.randn(m.weight.shape, generator=gen) / math.sqrt(fan_in))
            if m.bias is not None:
                m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))


def set_bn_statistics(model, batch):
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.reset_running_stats()
            m.momentum = None  # cumulative average: one pass gives the batch statistics
    model.train()
    with torch.no_grad():
        model(batch)
    model.eval()


def widest_gap_threshold(values, rank, spread=0.25):
    """A threshold between two sorted values near the given rank, in the widest gap.

    Placing it in a wide gap keeps cells away from the threshold, so small
    float differences between two implementations do not flip the test.
    """
    v = np.sort(values)[::-1]
    lo = max(1, int(rank * (1 - spread)))
    hi = min(v.size - 1, max(lo + 1, int(math.ceil(rank * (1 + spread)))))
    gaps = v[lo - 1:hi - 1] - v[lo:hi]
    k = lo - 1 + int(np.argmax(gaps))
    return 0.5 * (v[k] + v[k + 1])


def capture_outputs(model, batch, convs):
    outs = {}
    hooks = [c.register_forward_hook(lambda m, i, o, key=key: outs.__setitem__(key, o.detach()))
             for key, c in convs.items()]
    with torch.no_grad():
        model(batch)
    for h in hooks:
        h.remove()
    return outs


def rescale(conv, rows, target_std, out, gen, bias_std):
    std = float(out[:, rows].std())
    with torch.no_grad():
        conv.weight[rows] = conv.weight[rows] * (target_std / std if std > 0 else 1.0)
        conv.bias[rows] = bias_std * torch.randn(conv.bias[rows].shape, generator=gen)


def pooled_rank(best, per_image, cap):
    """Rank in the pooled values where the median image has per_image cells
    above it, raised where needed so that no image has more than cap."""
    ranked = [np.sort(img)[::-1] for img in best]
    level = max(np.median([r[per_image - 1] for r in ranked]), max(r[cap - 1] for r in ranked))
    return int((best >= level).sum())


def fit_class_bias(conv, logits, n01):
    """Scale and shift one scale's class logits: the median image gets about
    n01 cells passing 0.1 and n05 passing 0.5 on this scale, no image more
    than CAP times that, which keeps every image well under the output
    layer's 1000 records."""
    best = logits.amax(1).flatten(1).double().numpy()
    n05 = max(2, n01 // 8)
    pooled = best.flatten()
    t01 = widest_gap_threshold(pooled, pooled_rank(best, n01, int(CAP * n01)))
    t05 = widest_gap_threshold(pooled, pooled_rank(best, n05, int(CAP * n05)))
    alpha = -LOGIT_01 / (t05 - t01) if t05 > t01 else 1.0
    with torch.no_grad():
        conv.weight *= alpha
        conv.bias.fill_(LOGIT_01 - alpha * t01)


def tune_heads(model, batch, gen):
    head = model.model[-1]
    if isinstance(head, Classify):
        out = capture_outputs(model, batch, {"linear": head.linear})["linear"]
        rescale(head.linear, slice(None), 2.0, out, gen, 0.5)
        return
    assert isinstance(head, Detect)
    convs = {}
    for i in range(len(head.cv2)):
        convs[("box", i)] = head.cv2[i][2]
        convs[("cls", i)] = head.cv3[i][2]
        if isinstance(head, (Segment, Pose)):
            convs[("extra", i)] = head.cv4[i][2]
    with torch.no_grad():
        for c in convs.values():
            c.bias.zero_()
    outs = capture_outputs(model, batch, convs)
    for i in range(len(head.cv2)):
        rescale(head.cv2[i][2], slice(None), BOX_LOGIT_STD, outs[("box", i)], gen, 0.5)
        cells = outs[("cls", i)][0, 0].numel()
        fit_class_bias(head.cv3[i][2], outs[("cls", i)], min(TYPICAL_CANDIDATES // len(head.cv2), cells // 4))
        if isinstance(head, Segment):
            rescale(head.cv4[i][2], slice(None), 1.0, outs[("extra", i)], gen, 0.1)
        elif isinstance(head, Pose):
            conv, out = head.cv4[i][2], outs[("extra", i)]
            xy = [r for r in range(conv.out_channels) if r % 3 != 2]
            vis = [r for r in range(conv.out_channels) if r % 3 == 2]
            # x = stride * (2 v + col): offsets of std s cells need v of std s / 2
            rescale(conv, xy, KEYPOINT_OFFSET_STD / 2, out, gen, 0.0)
            rescale(conv, vis, VISIBILITY_STD, out, gen, 1.0)


def generate(model, batch, seed):
    """Random weights, batch-norm statistics from batch, tuned heads; returns the model in eval mode."""
    gen = torch.Generator().manual_seed(seed)
    randomize(model, gen)
    set_bn_statistics(model, batch)
    tune_heads(model, batch, gen)
    return model
